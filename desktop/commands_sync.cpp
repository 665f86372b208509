// The application shell's own synchronous commands: the process directory, front-end log
// lines, the agent preference, the Claude Code project check and image files for pasting.
#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/clipboard_image.hpp"
#include "desktop/command_bodies.hpp"
#include "pty/container.hpp"
#include "pty/egress.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop::bodies {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zindo_desktop_lib::commands";

// Larger pasted images are refused: the answer spells each byte as a number, about four
// times the file's size, and the agents take far smaller images anyway.
constexpr off_t kMaxImageBytes = off_t{20} << 20;

fs::path agent_pref_path() {
  return core::paths::shared_data_dir() / "agent";
}

// The extension of the path's last component: after its last dot, none for a name whose
// only dot leads it.
std::optional<std::string> file_extension(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool is_image_ext(const std::string& lower) {
  static constexpr std::string_view kImages[] = {"png",  "jpg",  "gif",  "bmp",  "tif",  "svg",
                                                 "jpeg", "webp", "tiff", "heic", "heif", "avif"};
  for (auto e : kImages)
    if (lower == e) return true;
  return false;
}

core::Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(io_error_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(io_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Whether the first bytes of a file are an image of the kind its extension names.
bool looks_like(std::string_view ext, std::string_view head) {
  auto at = [&](std::size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.substr(pos, magic.size()) == magic;
  };
  if (ext == "png") return at(0, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return at(0, "\xff\xd8\xff");
  if (ext == "gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (ext == "bmp") return at(0, "BM");
  if (ext == "tif" || ext == "tiff")
    return at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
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
  std::size_t box = (std::size_t(static_cast<unsigned char>(head[0])) << 24) |
                    (std::size_t(static_cast<unsigned char>(head[1])) << 16) |
                    (std::size_t(static_cast<unsigned char>(head[2])) << 8) |
                    std::size_t(static_cast<unsigned char>(head[3]));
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

// An image file for pasting: a regular file (not a link, pipe or device, which could block
// or never end), at most kMaxImageBytes, whose bytes are an image of the named kind.
core::Result<std::string> read_image_file(const std::string& path, std::string_view ext) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return core::fail(fmt::format("{} is a symbolic link, not an image file", path));
    return core::fail(io_error_text(err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("{} is not a regular file", path));
  if (st.st_size > kMaxImageBytes)
    return core::fail(
        fmt::format("{} is larger than the {} MiB limit for images", path, kMaxImageBytes >> 20));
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
    data.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (data.size() > static_cast<std::size_t>(kMaxImageBytes))
      return core::fail(
          fmt::format("{} is larger than the {} MiB limit for images", path, kMaxImageBytes >> 20));
  }
  if (!looks_like(ext, data))
    return core::fail(fmt::format("{} is not a {} image", path, sanitize_image_ext(ext)));
  return data;
}

}  // namespace

Reply cwd(Call&) {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return core::fail(io_error_text(ec));
  return core::OrderedJson(core::utf8_lossy(p.native()));
}

// Front-end text goes into the log with its control characters written out, so that it
// cannot start a forged record.
Reply debug_log(Call& c) {
  auto msg = ZTRY(c.arg<std::string>("msg"));
  core::log::info(kTarget, "FE " + core::escape_debug(msg, false));
  return nullptr;
}

Reply get_agent_pref(Call&) {
  auto text = read_whole_file(agent_pref_path());
  if (!text || !core::is_valid_utf8(*text)) return nullptr;
  return core::OrderedJson(std::string(core::trim_ascii(*text)));
}

Reply set_agent_pref(Call& c) {
  auto value = ZTRY(c.arg<std::string>("value"));
  // Through the shared data directory, so a pending legacy move is made first rather than
  // hidden behind a fresh empty folder.
  fs::path path = agent_pref_path();
  ZTRY(create_private_dirs(path.parent_path()));
  ZTRY(core::atomic_private_write(path, core::trim_ascii(value)));
  return nullptr;
}

Reply has_claude_session(Call& c) {
  std::string name = ZTRY(c.arg<OsText>("cwd")).value;
  for (auto& ch : name)
    if (ch == '/') ch = '-';
  fs::path project = core::paths::home_dir() / ".claude" / "projects" / name;
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return false;
  fs::directory_iterator it(project, ec), end;
  if (ec) return false;
  return it != end;
}

Reply container_status(Call&) {
  auto s = pty::container::status().status;
  core::OrderedJson out = core::OrderedJson::object();
  out["available"] = s.available;
  out["daemon_running"] = s.daemon_running;
  out["image_ready"] = s.image_ready;
  return out;
}

Reply egress_policy(Call&) {
  return pty::egress::to_json(pty::egress::current_policy());
}

Reply read_image_files(Call& c) {
  auto paths = ZTRY(c.arg<std::vector<std::string>>("paths"));
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& path : paths) {
    auto ext = file_extension(path);
    if (!ext || ext->empty() || !core::is_valid_utf8(*ext)) continue;
    std::string lower = *ext;
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (!is_image_ext(lower)) continue;
    // The system would read the name only up to a NUL: a different file than the one named.
    if (path.find('\0') != std::string::npos)
      return core::fail("file name contained an unexpected NUL byte");
    auto data = ZTRY(read_image_file(path, lower));
    core::OrderedJson pair = core::OrderedJson::array();
    pair.push_back(bytes_json({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    pair.push_back(sanitize_image_ext(lower));
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace zindo::desktop::bodies
