/*
 * Supplies the steps for staging an image in a working directory: settling its kind, checking or
 * encoding its bytes, and writing it under a numbered name. read_image_file joins
 * read_regular_file with looks_like, while stage_image_dir opens the folder and hands its
 * descriptor to a StagingDir. Its write_next takes a first guess from next_image_name and settles
 * it by exclusive creation, so a listing error there only ends the count.
 */
#include "desktop/clipboard_image.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/util.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop {

// The order of the steps matters: " .JPEG\n" becomes ".JPEG", "JPEG", "jpeg" and then "jpg". The
// answer is one of the names in kPass, so it brings no slash or dot into a file name.
std::string sanitize_image_ext(std::string_view ext) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = ext.find_first_not_of(kSpace);
  // Text of nothing but spaces stops here; with b at npos the substr below would throw.
  if (b == std::string_view::npos) return "png";
  ext = ext.substr(b, ext.find_last_not_of(kSpace) - b + 1);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e(ext);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (e == "jpeg") return "jpg";
  if (e == "tiff") return "tif";
  static constexpr std::array<std::string_view, 10> kPass = {"png", "jpg",  "gif",  "bmp",  "tif",
                                                             "svg", "webp", "heic", "heif", "avif"};
  for (auto p : kPass)
    if (e == p) return e;
  return "png";
}

std::string next_image_name(const std::filesystem::path& folder, std::string_view ext) {
  std::uint64_t largest = 0;
  bool any = false;
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; an error midway ends
  // the loop with the largest number seen so far.
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("img-")) continue;
    std::size_t n = 4;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    std::uint32_t value = 0;
    // Numbers compare as values, so img-2.png and img-10.jpg lead to 11, and whatever follows the
    // digits is ignored. Digits too large for 32 bits, such as 4294967296, fail to parse and the
    // name is passed over.
    auto [p, err] = std::from_chars(name.data() + 4, name.data() + n, value);
    if (n == 4 || err != std::errc() || p != name.data() + n) continue;
    if (!any || value > largest) largest = value;
    any = true;
  }
  // The sum is 64 bits wide, so 4294967295 is followed by 4294967296 and does not wrap to 0.
  const std::uint64_t next = any ? largest + 1 : 1;
  return "img-" + std::to_string(next) + "." + std::string(ext);
}

std::optional<std::string> file_extension(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The last dot of ".." is at index 1, so it would pass the test below and give an empty
  // extension.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz", and "photo." gives an empty text, not none.
  return std::string(name.substr(dot + 1));
}

bool looks_like(std::string_view ext, std::string_view head) {
  // The length test comes first, so a head too short for the magic is a mismatch and substr is not
  // asked for a position past the end.
  auto at = [&](std::size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.substr(pos, magic.size()) == magic;
  };
  if (ext == "png") return at(0, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return at(0, "\xff\xd8\xff");
  if (ext == "gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (ext == "bmp") return at(0, "BM");
  // These magics contain a NUL, at which a plain literal would end, so their length is given.
  if (ext == "tif" || ext == "tiff")
    return at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
  // Bytes 4 to 7 hold the RIFF size, which varies by file and is not compared.
  if (ext == "webp") return at(0, "RIFF") && at(8, "WEBP");
  if (ext == "svg") {
    // Text: an optional byte-order mark, then markup with an <svg element near the start.
    std::string_view text = head.substr(0, 4096);
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<' &&
           text.find("<svg") != std::string_view::npos;
  }
  // heic, heif and avif: an ISO media file whose "ftyp" box names a brand of the kind.
  if (!at(4, "ftyp")) return false;
  // The box size is big-endian: 00 00 00 18 is 24, so brands are read at 8, 16 and 20, passing
  // over the minor version at 12. The unsigned casts keep a byte of 0x80 or more from being
  // sign-extended over the others.
  std::size_t box = (std::size_t(static_cast<unsigned char>(head[0])) << 24) |
                    (std::size_t(static_cast<unsigned char>(head[1])) << 16) |
                    (std::size_t(static_cast<unsigned char>(head[2])) << 8) |
                    std::size_t(static_cast<unsigned char>(head[3]));
  // A head may end before the box does, so the scan stops at whichever comes first. A size below
  // 12 leaves no brand to compare.
  box = std::min(box, head.size());
  static constexpr std::string_view kHeif[] = {"heic", "heix", "hevc", "hevx", "heim",
                                               "heis", "hevm", "hevs", "mif1", "msf1"};
  static constexpr std::string_view kAvif[] = {"avif", "avis"};
  std::span<const std::string_view> brands = ext == "avif"
                                                 ? std::span<const std::string_view>(kAvif)
                                                 : std::span<const std::string_view>(kHeif);
  // The major brand at 8, then the compatible brands from 16 to the end of the box.
  for (std::size_t pos = 8; pos + 4 <= box; pos += pos == 8 ? 8 : 4)
    for (auto b : brands)
      if (head.substr(pos, 4) == b) return true;
  return false;
}

core::Result<std::string> read_regular_file(const std::filesystem::path& path, std::int64_t cap) {
  const std::string shown = path.string();
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so the file type can be
  // tested below. O_NOFOLLOW covers the last component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return core::fail(fmt::format("{} is a symbolic link, not an image file", shown));
    return core::fail(io_error_text(err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The open descriptor is examined, not the path, so the file tested is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return core::fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("{} is not a regular file", shown));
  auto too_large = [&] {
    return core::fail(
        fmt::format("{} is larger than the {} MiB limit for images", shown, cap >> 20));
  };
  if (st.st_size > cap) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error_text(errno));
    }
    if (n == 0) break;
    // Data grows by at most one buffer between size tests, which bounds the memory a growing file
    // can take.
    data.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (data.size() > static_cast<std::size_t>(cap)) return too_large();
  }
  return data;
}

core::Result<std::string> read_image_file(const std::string& path, std::string_view ext) {
  auto data = ZTRY(read_regular_file(path, kMaxImageBytes));
  // looks_like compares exactly, so `ext` must already be lower case; only the message uses the
  // normalised form.
  if (!looks_like(ext, data))
    return core::fail(fmt::format("{} is not a {} image", path, sanitize_image_ext(ext)));
  return data;
}

std::string sniff_ext(std::span<const std::uint8_t> bytes) {
  std::string_view b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The JPEG magic is just three bytes long, so this length is settled before the next line
  // answers png for short input.
  if (b.size() == 3) return b == "\xff\xd8\xff" ? "jpg" : "png";
  if (b.size() < 4) return "png";
  if (b.starts_with("\x89PNG")) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpg";
  if (b.starts_with("GIF8")) return "gif";
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)))
    return "tif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return "png";
}

StagingDir::~StagingDir() {
  // A moved-from object holds -1, which keeps the descriptor from being closed twice.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens (making it first when missing) the folder `name` inside `parent`, refusing a link.
core::Result<int> open_folder_in(int parent, const std::filesystem::path& shown, const char* name) {
  // EEXIST is no failure here: the open below decides whether the existing entry is a usable
  // folder.
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST)
    return core::fail(io_error_text(errno));
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // fstatat may overwrite errno, so the open's own error is kept for the case where no link is
  // found.
  int err = errno;
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return core::fail(fmt::format("refusing to stage an image through the symbolic link '{}'",
                                  (shown / name).string()));
  return core::fail(io_error_text(err));
}

}  // namespace

core::Result<StagingDir> stage_image_dir(std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links within `dir` itself are resolved here; the refusal of links applies to the two
  // components below it.
  fs::path canonical = fs::canonical(fs::path(dir), ec);
  if (ec)
    return core::fail(
        fmt::format("working directory '{}' is not accessible: {}", dir, io_error_text(ec)));
  if (!fs::is_directory(canonical, ec))
    return core::fail(fmt::format("working directory '{}' is not a directory", dir));
  if (canonical == "/") return core::fail("refusing to stage an image at the filesystem root");
  int top = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return core::fail(io_error_text(errno));
  // Each level is opened relative to its parent's descriptor, so replacing a path component
  // meanwhile cannot redirect the next step. The parent is closed before the result is tested, so
  // both outcomes release it.
  auto zindo = open_folder_in(top, canonical, ".zindo");
  ::close(top);
  if (!zindo) return std::unexpected(std::move(zindo).error());
  auto images = open_folder_in(*zindo, canonical / ".zindo", "images");
  ::close(*zindo);
  if (!images) return std::unexpected(std::move(images).error());
  // From here `out` owns the images descriptor and closes it on destruction unless moved from.
  StagingDir out(canonical / ".zindo" / "images", *images);
  // Git ignores what is staged; an entry of that name already there is left as it is.
  struct stat st {};
  // Links are not followed, so even a dangling one counts as an existing entry. Failure to create
  // the file is ignored, and staging goes on without it.
  if (::fstatat(*images, ".gitignore", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int fd =
        ::openat(*images, ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, "*\n", 2);
      ::close(fd);
    }
  }
  return out;
}

core::Result<std::string> StagingDir::write_next(std::string_view ext,
                                                 std::string_view bytes) const {
  std::string name = next_image_name(path_, ext);
  // Another staging, or the agent, may take the chosen name first: move on past it.
  for (int attempt = 0;; ++attempt) {
    int fd =
        ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name is worth another try, and after 65 names the error is returned.
      if (errno != EEXIST || attempt >= 64) return core::fail(io_error_text(errno));
      // For "img-12.png" dash is 4 and the first dot is at 6, so "12" is read and the next name is
      // "img-13.png".
      const auto dash = name.find('-') + 1;
      const auto number = std::stoull(name.substr(dash, name.find('.') - dash));
      name = "img-" + std::to_string(number + 1) + "." + std::string(ext);
      continue;
    }
    std::size_t done = 0;
    // A write may accept only part of the bytes, so the loop resumes from the count done.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error is saved before the clean-up calls can change errno; the unlink keeps a
        // partial image from staying under a staged name.
        int err = errno;
        ::close(fd);
        ::unlinkat(fd_, name.c_str(), 0);
        return core::fail(io_error_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return core::fail(io_error_text(errno));
    return name;
  }
}

std::string staged_path(std::string_view name) {
  // This must match the folder stage_image_dir builds, and it resolves only against that same
  // working directory.
  return ".zindo/images/" + std::string(name);
}

core::Result<std::string> encode_png(const shell::ClipboardImage& image) {
  // A 2 by 3 image needs exactly 24 bytes. libpng gets a bare pointer with no length, so a shorter
  // buffer would be read past its end.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return core::fail("the clipboard's image is empty or malformed");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this pass only computes the size, which the second pass then takes as its
  // capacity. The row stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return core::fail(std::string(png.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return core::fail(std::string(png.message));
  out.resize(size);
  return out;
}
}  // namespace zindo::desktop
