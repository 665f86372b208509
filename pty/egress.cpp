#include "pty/egress.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "pty/lib.hpp"

namespace zindo::pty {
namespace {

std::unexpected<core::Error> os_error(int err) {
  return core::fail(std::strerror(err));
}

// Closes a descriptor when the scope ends unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

core::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

}  // namespace

core::Result<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; it is refused below
  // as not being a regular file, and the flag is cleared before reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  FdGuard guard{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return core::fail("secret must be a regular file");
  if ((st.st_mode & 0077) != 0) return core::fail("secret must have owner-only permissions");
  if (st.st_uid != ::geteuid()) return core::fail("secret must belong to the current user");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // One byte past the cap tells an oversized file apart without reading it whole.
  std::string text(kPrivateFileMax + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // An oversized file is refused as such even when the cut at the cap splits a character.
  if (got > kPrivateFileMax) return core::fail("secret file is too large");
  text.resize(got);
  if (!valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  return text;
}

core::Result<void> atomic_private_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path == path.root_path())
    return core::fail("setting has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return core::fail(ec.message());

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return core::fail("system clock is set before the Unix epoch");
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::filesystem::path tmp =
      parent / (".zindo-setting-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));

  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);

  auto finish = [&]() -> core::Result<void> {
    FdGuard guard{fd};
    ZTRY(write_all(fd, bytes));
    ZTRY(fsync_fd(fd));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return os_error(errno);
    FdGuard dir_guard{dir};
    ZTRY(fsync_fd(dir));
    return {};
  };
  auto result = finish();
  if (!result) ::unlink(tmp.c_str());
  return result;
}

PrivateFileLock& PrivateFileLock::operator=(PrivateFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PrivateFileLock::~PrivateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<PrivateFileLock> private_file_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return core::fail("another graph operation is running; wait for it to finish and retry");
  }
  return PrivateFileLock(fd);
}

}  // namespace zindo::pty
