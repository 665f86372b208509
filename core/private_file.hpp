// Owner-only private files for settings, secrets and exports: a size-capped reader that
// refuses anything but a regular file of the current user with no group or other
// permission bits, an atomic writer (temporary file, fsync, rename, fsync of the folder)
// for whole texts and for streams, and a non-blocking exclusive lock file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::core {

// Largest private file accepted, in bytes.
inline constexpr std::size_t kPrivateFileMax = 8192;

// The text of an owner-only regular file of at most kPrivateFileMax bytes of UTF-8.
// A final symbolic link is refused at open. Errors: "secret must be a regular file",
// "secret must have owner-only permissions", "secret must belong to the current user",
// "secret file is too large", or the operating system's own text.
Result<std::string> read_private_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically; the file has mode 0600 from its creation.
// Missing parent folders are created. A path without a parent fails with
// "setting has no parent directory". On failure the previous content stays untouched.
Result<void> atomic_private_write(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` over `path` atomically without following a link anywhere below `below`
// (a folder another program can write, such as an agent's home): see AtomicFile's `below`.
// A new file gets `mode`; an existing one keeps its permission bits.
Result<void> atomic_write_below(const std::filesystem::path& below,
                                const std::filesystem::path& path, std::string_view bytes,
                                mode_t mode = 0600);

// The refusal of a symbolic link found where a file is to be written or read.
std::string link_refused(const std::filesystem::path& path);

// A file written under a temporary name beside its target and moved over the target only
// by commit(), so that readers see the old content or the whole new one. Until then a
// failure leaves the target untouched; the temporary file is removed when the object goes
// unless it was committed or `keep_partial` was asked for.
class AtomicFile {
 public:
  struct Options {
    mode_t mode = 0600;
    // A fixed temporary name (created or truncated); empty: a fresh unique name that no
    // other writer of the same target can share.
    std::filesystem::path temp;
    bool keep_partial = false;
    // When set, a folder the target lies under whose content is not to be trusted: every
    // folder from there down to the target's is opened through its parent's descriptor
    // without following links (missing ones are created, owner-only), the file is made and
    // renamed in that folder's descriptor, and a link in the way, the target included, is
    // refused with link_refused(). The target's existing permission bits are kept.
    std::filesystem::path below;
  };

  // Errors are the operating system's own text.
  static Result<AtomicFile> create(const std::filesystem::path& path, Options options);
  static Result<AtomicFile> create(const std::filesystem::path& path) {
    return create(path, Options{});
  }

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  Result<void> write(std::string_view bytes);
  // Flushes the file to disk, renames it over the target and flushes the folder.
  Result<void> commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, bool keep,
             int dir = -1)
      : target_(std::move(target)),
        temp_(std::move(temp)),
        fd_(fd),
        dir_(dir),
        keep_partial_(keep) {}
  std::filesystem::path target_, temp_;
  int fd_ = -1;
  int dir_ = -1;  // the target's folder, when it was opened without following links
  bool keep_partial_ = false;
  bool committed_ = false;
};

// An open lock file whose exclusive advisory lock is held until the object is destroyed.
class PrivateFileLock {
 public:
  PrivateFileLock() = default;
  explicit PrivateFileLock(int fd) : fd_(fd) {}
  PrivateFileLock(PrivateFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PrivateFileLock& operator=(PrivateFileLock&& other) noexcept;
  PrivateFileLock(const PrivateFileLock&) = delete;
  PrivateFileLock& operator=(const PrivateFileLock&) = delete;
  ~PrivateFileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating with mode 0600) and locks `path` without waiting. When another holder
// has it: "another graph operation is running; wait for it to finish and retry".
Result<PrivateFileLock> private_file_lock(const std::filesystem::path& path);

}  // namespace zindo::core
