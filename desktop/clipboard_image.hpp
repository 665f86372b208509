// Images for the agents: the normalised extension of an image, the next free numbered name in
// a folder, the check that bytes are an image of a kind, reading an image file for pasting,
// the staging folder `.zindo/images` inside a pane's working directory, and the clipboard's
// image as PNG.
//
// The staging folder lies in a folder the agent controls, so it is reached one component at
// a time without following symbolic links, and staged files are created exclusively through
// the folder's descriptor: nothing planted there can redirect a write outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

// Larger images are refused: the answers spell each byte as a number, about four times the
// file's size, and the agents take far smaller images anyway.
inline constexpr std::int64_t kMaxImageBytes = std::int64_t{20} << 20;

// Trimmed, leading dots removed, ASCII lower-cased; jpeg becomes jpg and tiff tif; png, jpg,
// gif, bmp, tif, svg, webp, heic, heif and avif pass; anything else (the empty text too) is
// png.
std::string sanitize_image_ext(std::string_view ext);

// "img-<n>.<ext>", n one more than the largest number of the folder's "img-<digits>" names,
// 1 when there is none or the folder cannot be listed.
std::string next_image_name(const std::filesystem::path& folder, std::string_view ext);

// The extension of a path's last component: after its last dot; none for a name without a
// dot or whose only dot leads it.
std::optional<std::string> file_extension(std::string_view path);

// Whether `head` (a file's first bytes, or all of them) is an image of the kind `ext` names.
bool looks_like(std::string_view ext, std::string_view head);

// png, jpg, gif, tif or webp by the leading magic bytes; png for anything else.
std::string sniff_ext(std::span<const std::uint8_t> bytes);

// The bytes of a regular file of at most `cap` bytes, opened without following a link and
// without blocking on a pipe or device.
core::Result<std::string> read_regular_file(const std::filesystem::path& path, std::int64_t cap);

// A regular file (not a link, pipe or device, which could block or never end) of at most
// kMaxImageBytes whose bytes are an image of kind `ext`.
core::Result<std::string> read_image_file(const std::string& path, std::string_view ext);

// An open staging folder.
class StagingDir {
 public:
  StagingDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` under the next free "img-<n>.<ext>" name, created exclusively (a name
  // taken meanwhile, by a file or a link, moves on to the next number) and owner-readable as
  // any file the user makes. Answers the file name.
  core::Result<std::string> write_next(std::string_view ext, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
  int fd_;
};

// <canonical dir>/.zindo/images, made when missing, with a `.gitignore` of "*" when it has
// none. Refuses the filesystem root, a folder that is not one, and a `.zindo` or `images`
// that is a symbolic link.
core::Result<StagingDir> stage_image_dir(std::string_view dir);

// The relative path the agent is given for a staged file.
std::string staged_path(std::string_view name);

// PNG bytes of an RGBA image (8 bits per sample).
core::Result<std::string> encode_png(const shell::ClipboardImage& image);

}  // namespace zindo::desktop
