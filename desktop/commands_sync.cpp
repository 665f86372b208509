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

fs::path agent_pref_path() {
  return core::paths::shared_data_dir() / "agent";
}

bool is_image_ext(const std::string& lower) {
  static constexpr std::string_view kImages[] = {"png",  "jpg",  "gif",  "bmp",  "tif",  "svg",
                                                 "jpeg", "webp", "tiff", "heic", "heif", "avif"};
  for (auto e : kImages)
    if (lower == e) return true;
  return false;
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
Reply debug_log(Call&, args::debug_log& a) {
  auto msg = a.msg;
  core::log::info(kTarget, "FE " + core::escape_debug(msg, false));
  return nullptr;
}

Reply get_agent_pref(Call&) {
  auto text = read_whole_file(agent_pref_path());
  if (!text || !core::is_valid_utf8(*text)) return nullptr;
  return core::OrderedJson(std::string(core::trim_ascii(*text)));
}

Reply set_agent_pref(Call&, args::set_agent_pref& a) {
  auto value = a.value;
  // Through the shared data directory, so a pending legacy move is made first rather than
  // hidden behind a fresh empty folder.
  fs::path path = agent_pref_path();
  ZTRY(create_private_dirs(path.parent_path()));
  ZTRY(core::atomic_private_write(path, core::trim_ascii(value)));
  return nullptr;
}

Reply has_claude_session(Call&, args::has_claude_session& a) {
  std::string name = a.cwd;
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

Reply read_image_files(Call&, args::read_image_files& a) {
  auto paths = a.paths;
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
