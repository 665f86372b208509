// Owner-only private files for settings and secrets: a size-capped reader that refuses
// anything but a regular file of the current user with no group or other permission bits,
// an atomic writer (temporary file, fsync, rename, fsync of the folder), and a
// non-blocking exclusive lock file. The egress policy files, the graph engine's
// credentials and runtime URL, and zindo-mcp's runtime URL reader all go through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::pty {

// Largest private file accepted, in bytes.
inline constexpr std::size_t kPrivateFileMax = 8192;

// The text of an owner-only regular file of at most kPrivateFileMax bytes of UTF-8.
// A final symbolic link is refused at open. Errors: "secret must be a regular file",
// "secret must have owner-only permissions", "secret must belong to the current user",
// "secret file is too large", or the operating system's own text.
core::Result<std::string> read_private_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically; the file has mode 0600 from its creation.
// Missing parent folders are created. A path without a parent fails with
// "setting has no parent directory". On failure the previous content stays untouched.
core::Result<void> atomic_private_write(const std::filesystem::path& path, std::string_view bytes);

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
core::Result<PrivateFileLock> private_file_lock(const std::filesystem::path& path);

}  // namespace zindo::pty
