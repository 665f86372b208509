/*
 * Reads small secret files and replaces files whole. Writes go through AtomicFile: create opens a
 * temporary file, write appends to it, and commit flushes it, renames it over the target and
 * flushes the folder; an object destroyed before that removes the temporary file unless told to
 * keep it. With `below` set, folders are opened one by one, and the later rename and unlink go
 * through the last folder's descriptor, so they do not depend on the path still leading to the
 * same place. A separate flock-based object admits one holder at a time.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/utf8.hpp"

namespace zindo::core {
namespace {

std::unexpected<Error> os_error(int err) {
  return fail(std::strerror(err));
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

// A name in the target's folder that no other writer of this process or another uses.
std::filesystem::path unique_temp(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return path.parent_path() /
         ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(nanos) + "-" + std::to_string(++counter));
}

// Opens `folder`, which lies under `below`, walking down from `below` one folder at a time
// through the parent's descriptor without following links; missing folders are created.
Result<int> open_folder_below(const std::filesystem::path& below,
                              const std::filesystem::path& folder) {
  // Both paths are normalized as text, without touching the disk. With below = /a, the folder
  // /a/b/../c gives "c"; /x gives "../x" and is refused; /a itself gives ".", which the loop
  // skips, so the descriptor of `below` is returned.
  const std::filesystem::path rel =
      folder.lexically_normal().lexically_relative(below.lexically_normal());
  if (rel.empty() || *rel.begin() == "..")
    return fail(folder.string() + " is not inside " + below.string());
  // `below` itself is the caller's to trust, and is made when missing.
  std::error_code ec;
  std::filesystem::create_directories(below, ec);
  int fd = ::open(below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::filesystem::path walked = below;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    walked /= part;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted: another process may have made the entry since the first try, and the
      // second openat still refuses it if it is a link.
      if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return os_error(err);
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved before fstatat and close can overwrite errno. The entry itself is examined to tell a
      // link from other failures, as the error code alone need not say.
      int err = errno;
      struct stat st {};
      const bool link =
          ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (link) return fail(link_refused(walked));
      return os_error(err);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::string link_refused(const std::filesystem::path& path) {
  return path.string() + " is a symbolic link; zindo does not write through links";
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it
  // as not being a regular file, and the flag is cleared before reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  FdGuard guard{fd};

  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail("secret must be a regular file");
  // Mode 0600 passes; 0640 leaves 0040 and is refused.
  if ((st.st_mode & 0077) != 0) return fail("secret must have owner-only permissions");
  if (st.st_uid != ::geteuid()) return fail("secret must belong to the current user");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // One byte past the cap tells an oversized file apart without reading it whole.
  std::string text(kPrivateFileMax + 1, '\0');
  std::size_t got = 0;
  // read may return less than asked, so the loop runs to the end of the file or a full buffer of
  // 8193 bytes; 8192 bytes pass the size test and one more is refused.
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
  if (got > kPrivateFileMax) return fail("secret file is too large");
  text.resize(got);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path, Options options) {
  bool fixed = !options.temp.empty();
  std::filesystem::path temp = fixed ? options.temp : unique_temp(path);
  // A fixed name reuses and empties what an earlier run left; a generated one must not exist yet,
  // so O_EXCL fails rather than share a file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fixed ? O_TRUNC : O_EXCL);
  if (!options.below.empty()) {
    std::filesystem::path parent = path.parent_path();
    int dir = ZTRY(open_folder_below(options.below, parent));
    FdGuard dir_guard{dir};
    const std::string name = path.filename().string();
    mode_t mode = options.mode;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(link_refused(path));
      // Keeps the permission bits of the file being replaced but drops setuid, setgid and sticky:
      // 04755 becomes 0755.
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    }
    temp = parent / temp.filename();
    int fd = ::openat(dir, temp.filename().c_str(), flags, mode);
    if (fd < 0) return os_error(errno);
    // The mode given to openat is reduced by the umask and ignored for a file that already exists;
    // fchmod sets it exactly. With umask 077, 0644 would otherwise end up as 0600.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlinkat(dir, temp.filename().c_str(), 0);
      return os_error(err);
    }
    // The AtomicFile takes over dir from here; otherwise the guard would close it on return and
    // commit would work on a closed descriptor.
    dir_guard.fd = -1;
    return AtomicFile(path, std::move(temp), fd, options.keep_partial, dir);
  }
  int fd = ::open(temp.c_str(), flags, options.mode);
  if (fd < 0) return os_error(errno);
  // A fixed name may be an older partial file with other permission bits.
  if (fixed && ::fchmod(fd, options.mode) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return AtomicFile(path, std::move(temp), fd, options.keep_partial);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      dir_(other.dir_),
      keep_partial_(other.keep_partial_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.dir_ = -1;
  other.committed_ = true;  // the moved-from object owns no file
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  // This has to come before dir_ is closed, because unlinkat needs it.
  if (!committed_ && !keep_partial_ && !temp_.empty()) {
    if (dir_ >= 0)
      ::unlinkat(dir_, temp_.filename().c_str(), 0);
    else
      ::unlink(temp_.c_str());
  }
  if (dir_ >= 0) ::close(dir_);
}

Result<void> AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::commit() {
  // The flush comes before the rename, else a crash could leave the target's name on data that
  // never reached the disk. Since fd_ is closed next, commit can be called only once, after the
  // last write.
  ZTRY(fsync_fd(fd_));
  int fd = fd_;
  // Cleared before close so that the destructor does not close the same number again, even when
  // close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return os_error(errno);
  if (dir_ >= 0) {
    // A rename replaces a link planted meanwhile rather than writing through it.
    if (::renameat(dir_, temp_.filename().c_str(), dir_, target_.filename().c_str()) != 0)
      return os_error(errno);
    // Set before the folder flush, since the temporary name is gone by now and the destructor must
    // not unlink it even if the flush fails.
    committed_ = true;
    return fsync_fd(dir_);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error(errno);
  committed_ = true;
  std::filesystem::path parent = target_.parent_path();
  if (parent.empty()) parent = ".";
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  FdGuard dir_guard{dir};
  return fsync_fd(dir);
}

Result<void> atomic_private_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent; "/" is its own parent, so it needs the second test.
  if (parent.empty() || path == path.root_path()) return fail("setting has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  auto file = ZTRY(AtomicFile::create(path));
  ZTRY(file.write(bytes));
  return file.commit();
}

Result<void> atomic_write_below(const std::filesystem::path& below,
                                const std::filesystem::path& path, std::string_view bytes,
                                mode_t mode) {
  AtomicFile::Options options;
  options.mode = mode;
  options.below = below;
  auto file = ZTRY(AtomicFile::create(path, options));
  ZTRY(file.write(bytes));
  return file.commit();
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

Result<PrivateFileLock> private_file_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // The lock belongs to this open file, not to the process, so a second call in the same process
  // is refused too while the first lock is held. The file stays on disk after release.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("another graph operation is running; wait for it to finish and retry");
  }
  return PrivateFileLock(fd);
}

}  // namespace zindo::core
