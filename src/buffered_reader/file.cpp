#include "buffered_reader/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pypelvane::br {

// "{path}: {error}", keeping the I/O kind. The path goes into the I/O error itself rather than
// into a context above it, so a report shows the operating system's text once.
Error file_error(const std::string& path, Error source) {
  if (const IoError* io = source.io(); io != nullptr && source.contexts().empty()) {
    return Error(io->prefixed(path + ": "));
  }
  std::string context = path + ": " + source.display();
  return std::move(source).context(std::move(context));
}

namespace detail {

namespace {

// Owns a read-only mapping; unmapped when the last reference goes away.
struct Mapping {
  void* addr = nullptr;
  std::size_t len = 0;
  Mapping(void* a, std::size_t l) : addr(a), len(l) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(addr, len); }
};

OpenedFile generic_over(int fd) {
  return OpenedFile{GenericCore(std::make_unique<FdSource>(fd, true))};
}

}  // namespace

Result<OpenedFile> open_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(file_error(path, Error(IoError::from_errno(errno))));
  }

  if (std::getenv("PELVANE_DONT_MMAP") != nullptr) {
    return generic_over(fd);
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(file_error(path, Error(IoError::from_errno(err))));
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len < kMmapThreshold || len > std::numeric_limits<std::size_t>::max()) {
    return generic_over(fd);
  }
  const auto size = static_cast<std::size_t>(len);
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (addr == MAP_FAILED) {
    // Not every file can be mapped (pipes named by path, some special files): read it instead.
    return generic_over(fd);
  }
  // The mapping stays valid after the descriptor is closed.
  ::close(fd);
  auto mapping = std::make_shared<const Mapping>(addr, size);
  const Bytes bytes(static_cast<const std::uint8_t*>(addr), size);
  return OpenedFile{MemoryCore(bytes, std::move(mapping))};
}

std::size_t release_mapped_pages(const std::uint8_t* base, std::size_t from, std::size_t to) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = to / page * page;
  if (end > from) {
    // Advice only: should it fail, the pages simply stay resident.
    (void)::madvise(const_cast<std::uint8_t*>(base) + from, end - from, MADV_DONTNEED);
  }
  return std::max(from, end);
}

}  // namespace detail

}  // namespace pypelvane::br
