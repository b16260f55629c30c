// Files for the message operations: an input read in pieces, and an output sink that either
// writes its file directly or replaces it only once the message is complete.
//
//   PV_TRY_ASSIGN(auto in, InputFile::open(input_path));
//   PV_TRY_ASSIGN(auto out, FileSink::replacing(output_path));
//   ... write the message into `out` ...
//   PV_TRY(out.commit());   // without it, `output_path` is left as it was
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "openpgp/types/error.h"
#include "openpgp/types/sink.h"

namespace pypelvane::stream {

class InputFile {
 public:
  // I/O errors carry the operating system's error ("{description} (os error {n})"); the caller
  // adds which file it was.
  static Result<InputFile> open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  // Fills `buf` as far as the file goes; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> buf);

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

class FileSink final : public types::Sink {
 public:
  // Creates (or truncates) `path` and writes into it.
  static Result<FileSink> create(const std::string& path);
  // Writes into a new temporary file in the directory of `path`, readable by the owner alone;
  // commit() renames it over `path`. Until then `path` is untouched (so the output may also be
  // the input), and a sink dropped without commit, or whose commit fails, removes its temporary
  // file. The committed file has the permission bits of the target it replaces, or those of any
  // new file of the process (0666 less the umask).
  static Result<FileSink> replacing(const std::string& path);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  ~FileSink() override;

  Status write(std::span<const std::uint8_t> data) override;
  // Closes the file; a replacing sink then renames it over its target.
  Status commit();

 private:
  FileSink(int fd, std::string path, std::string temp) : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}
  void discard();

  int fd_ = -1;
  std::string path_;
  std::string temp_;  // empty for a direct sink
};

}  // namespace pypelvane::stream
