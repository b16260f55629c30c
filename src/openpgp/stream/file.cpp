#include "openpgp/stream/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "openpgp/crypto/random.h"

namespace pypelvane::stream {

namespace {

// The operating system's error alone ("{description} (os error {n})"): callers say which file.
Error os_error(const std::string&, int err) { return Error(IoError::from_errno(err)); }

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The permission bits a new file gets from this process: 0666 less the umask. The umask is read
// from /proc (Linux 4.7 and later) because umask(2) can only be read by setting it, which would
// race with files other threads create meanwhile; the set-and-restore is the fallback.
mode_t new_file_mode() {
  mode_t mask = 0;
  bool found = false;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned int m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        found = true;
        break;
      }
    }
    std::fclose(f);
  }
  if (!found) {
    mask = ::umask(077);
    ::umask(mask);
  }
  return 0666 & ~mask & 0777;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

}  // namespace

// --- InputFile --------------------------------------------------------------------------------

Result<InputFile> InputFile::open(const std::string& path) {
  const int fd = open_retrying(path, O_RDONLY);
  if (fd < 0) {
    return std::unexpected(os_error(path, errno));
  }
  return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(path_, errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// --- FileSink ---------------------------------------------------------------------------------

Result<FileSink> FileSink::create(const std::string& path) {
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    return std::unexpected(os_error(path, errno));
  }
  return FileSink(fd, path, {});
}

Result<FileSink> FileSink::replacing(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  // The target must be something a file can replace: refuse a directory before writing anything.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(os_error(path, EISDIR));
  }
  // A fresh name in the same directory (so the rename stays on one file system), created
  // exclusively and readable by the owner alone: until commit it may hold plaintext that is not
  // yet authenticated. commit() gives it its final permissions.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temp =
        (dir / ("." + target.filename().string() + "." + hex(crypto::random_vector(6)) + ".tmp")).string();
    const int fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return std::unexpected(os_error(path, errno));
    }
    return FileSink(fd, path, temp);
  }
  return std::unexpected(os_error(path, EEXIST));
}

FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

FileSink::~FileSink() { discard(); }

void FileSink::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Status FileSink::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) {
    return std::unexpected(Error::io(IoErrorKind::Other, path_ + ": the file is closed"));
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Status FileSink::commit() {
  if (fd_ < 0) {
    return std::unexpected(Error::io(IoErrorKind::Other, path_ + ": the file is closed"));
  }
  const int fd = std::exchange(fd_, -1);
  if (!temp_.empty()) {
    // The permissions of the file it replaces, else those of any new file. Best effort: a file
    // left at 0600 is the safe side.
    struct stat st {};
    const mode_t mode = ::stat(path_.c_str(), &st) == 0 ? st.st_mode & 07777 : new_file_mode();
    (void)::fchmod(fd, mode);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    discard();
    return std::unexpected(os_error(path_, err));
  }
  if (temp_.empty()) {
    return ok();
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    discard();
    return std::unexpected(os_error(path_, err));
  }
  temp_.clear();
  return ok();
}

}  // namespace pypelvane::stream
