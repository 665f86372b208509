#include "pty/egress.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "pty/container.hpp"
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

// --- Egress policy ----------------------------------------------------------------------

namespace zindo::pty::egress {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "zindo_pty::egress";
constexpr const char* kNoDataDir = "shared data dir not set";

// The whole content of `path`, or the errno of the failure.
std::expected<std::string, int> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  FdGuard guard{fd};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& defaults() {
  static const std::vector<std::string> rules = {
      ".anthropic.com", "claude.ai", ".openai.com", "chatgpt.com", ".opencode.ai", "models.dev",
  };
  return rules;
}

std::optional<fs::path> policy_path(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "egress.json";
}

std::optional<fs::path> allow_file_path(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "egress-allow.txt";
}

core::Result<bool> parse_policy(std::string_view text) {
  // Count the keys of the top-level object as they are parsed: the JSON library keeps the
  // last of duplicate keys, and a duplicate must make the file invalid.
  int top_keys = 0;
  core::Json doc;
  try {
    doc = core::Json::parse(text, [&](int depth, core::Json::parse_event_t event, core::Json&) {
      if (event == core::Json::parse_event_t::key && depth == 1) ++top_keys;
      return true;
    });
  } catch (const core::Json::exception& e) {
    return core::fail(e.what());
  }
  if (!doc.is_object()) return core::fail("expected an object with the key \"restrict\"");
  if (top_keys > 1) {
    for (const auto& [key, value] : doc.items())
      if (key != "restrict") return core::fail(fmt::format("unknown field \"{}\"", key));
    return core::fail("duplicate field \"restrict\"");
  }
  auto it = doc.find("restrict");
  if (it == doc.end()) return core::fail("missing field \"restrict\"");
  if (!it->is_boolean()) return core::fail("\"restrict\" must be true or false");
  return it->get<bool>();
}

bool policy(const std::optional<fs::path>& data_dir) {
  auto path = policy_path(data_dir);
  if (!path) {
    core::log::error(kLog,
                     "egress policy read before the shared data directory was injected; failing "
                     "closed (restricted). This is a startup-ordering bug: call "
                     "zindo_core::paths::shared_data_dir() before spawning a jail.");
    return true;
  }
  auto text = read_whole(*path);
  if (!text) {
    std::error_code ec;
    if (text.error() == ENOENT && fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
      return false;
    std::string why = std::strerror(text.error());
    core::log::error(kLog, fmt::format("cannot read egress policy: {}; failing closed", why),
                     {{"error", why}});
    return true;
  }
  if (!valid_utf8(*text)) {
    std::string why = "stream did not contain valid UTF-8";
    core::log::error(kLog, fmt::format("cannot read egress policy: {}; failing closed", why),
                     {{"error", why}});
    return true;
  }
  auto parsed = parse_policy(*text);
  if (!parsed) {
    core::log::error(
        kLog, fmt::format("invalid egress policy: {}; failing closed", parsed.error().message),
        {{"error", parsed.error().message}});
    return true;
  }
  return *parsed;
}

core::Result<void> set_policy(bool restrict, const std::optional<fs::path>& data_dir) {
  auto path = policy_path(data_dir);
  if (!path) return core::fail(kNoDataDir);
  return atomic_private_write(*path, restrict ? "{\"restrict\":true}\n" : "{\"restrict\":false}\n");
}

std::string read_allow_file(const std::optional<fs::path>& data_dir) {
  auto path = allow_file_path(data_dir);
  if (!path) return {};
  auto text = read_whole(*path);
  if (!text || !valid_utf8(*text)) return {};
  return *text;
}

core::Result<void> write_allow_file(std::string_view text,
                                    const std::optional<fs::path>& data_dir) {
  auto path = allow_file_path(data_dir);
  if (!path) return core::fail(kNoDataDir);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return core::fail(ec.message());
  std::string body(text);
  if (body.empty() || body.back() != '\n') body += '\n';
  return atomic_private_write(*path, body);
}

EgressPolicy current_policy(const std::optional<fs::path>& data_dir) {
  return {policy(data_dir), read_allow_file(data_dir), defaults()};
}

core::OrderedJson to_json(const EgressPolicy& p) {
  core::OrderedJson out = core::OrderedJson::object();
  out["restrict"] = p.restrict;
  out["allow_file"] = p.allow_file;
  out["defaults"] = p.defaults;
  return out;
}

std::optional<std::string> parse_rule(std::string_view line) {
  std::string rule = container::trim(line.substr(0, line.find('#')));
  if (rule.empty()) return std::nullopt;
  for (char& c : rule)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (rule.starts_with("*.")) rule.replace(0, 2, ".");
  // A fully qualified spelling names the same host; the proxy compares hosts without it.
  if (rule.ends_with('.')) rule.pop_back();
  std::string_view name = rule;
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty() || name.find('.') == std::string_view::npos) return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return rule;
}

std::vector<std::string> effective_allowlist(std::string_view allow_text) {
  std::vector<std::string> rules = defaults();
  while (!allow_text.empty()) {
    auto end = allow_text.find('\n');
    std::string_view line = allow_text.substr(0, end);
    if (auto rule = parse_rule(line)) rules.push_back(std::move(*rule));
    if (end == std::string_view::npos) break;
    allow_text.remove_prefix(end + 1);
  }
  std::stable_sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  return rules;
}

std::string network_name(std::string_view workspace_id) {
  return "zindo-jail-" + core::fnv1a64_hex(workspace_id);
}

std::string proxy_name(std::string_view workspace_id) {
  return "zindo-egress-" + core::fnv1a64_hex(workspace_id);
}

namespace {
std::string join_commas(const std::vector<std::string>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}
}  // namespace

std::string allow_label(const std::vector<std::string>& rules) {
  return core::fnv1a64_hex(join_commas(rules));
}

std::vector<std::pair<std::string, std::string>> proxy_env(std::string_view workspace_id) {
  std::string url = fmt::format("http://{}:{}", proxy_name(workspace_id), kProxyPort);
  const std::string local = "localhost,127.0.0.1,::1";
  return {{"HTTP_PROXY", url},  {"http_proxy", url}, {"HTTPS_PROXY", url},
          {"https_proxy", url}, {"NO_PROXY", local}, {"no_proxy", local}};
}

std::string ensure_script(std::string_view docker, std::string_view image,
                          std::string_view workspace_id, const std::vector<std::string>& rules) {
  const std::string d = shell_quote(docker);
  const std::string n = shell_quote(network_name(workspace_id));
  const std::string p = shell_quote(proxy_name(workspace_id));
  const std::string la = shell_quote("zindo.egress-allow=" + allow_label(rules));
  const std::string li = shell_quote("zindo.egress-image=" + std::string(image));
  const std::string e = shell_quote("ZINDO_EGRESS_ALLOW=" + join_commas(rules));
  const std::string i = shell_quote(image);
  const std::string s = shell_quote(kProxyScriptInImage);
  const std::string running =
      fmt::format("[ -z \"$({} ps -q --filter name=^{}$ --filter label={} --filter label={})\" ]",
                  d, p, la, li);
  return fmt::format(
      "if ! {d} network inspect {n} >/dev/null 2>&1; then {d} network create --internal {n} "
      ">/dev/null 2>&1 || {d} network inspect {n} >/dev/null 2>&1 || {{ printf 'zindo secure "
      "mode: could not create the restricted network.\\n'; exit 1; }}; fi; if {running}; then "
      "{d} rm -f {p} >/dev/null 2>&1; if {d} run -d --name {p} --network {n} --label "
      "zindo.egress-proxy=1 --label {la} --label {li} --cap-drop ALL --security-opt "
      "no-new-privileges --pids-limit 256 -e ZINDO_EGRESS_PORT={port} -e {e} {i} node {s} "
      ">/dev/null 2>&1; then {d} network connect bridge {p} >/dev/null 2>&1 || {d} rm -f {p} "
      ">/dev/null 2>&1; fi; if {running}; then printf 'zindo secure mode: the egress proxy would "
      "not start; the agent was not launched.\\n'; exit 1; fi; fi; ",
      fmt::arg("d", d), fmt::arg("n", n), fmt::arg("p", p), fmt::arg("la", la), fmt::arg("li", li),
      fmt::arg("e", e), fmt::arg("i", i), fmt::arg("s", s), fmt::arg("port", kProxyPort),
      fmt::arg("running", running));
}

void reap_orphan_proxies(const std::string& docker) {
  auto list = container::run(docker, {"ps", "-aq", "--filter", "label=zindo.egress-proxy=1"});
  if (!list.ok()) return;
  for (const auto& id : container::nonblank_lines(list.out)) {
    auto nets = container::run(
        docker, {"inspect", "-f",
                 "{{range $k, $v := .NetworkSettings.Networks}}{{if ne $k \"bridge\"}}{{$k}}{{end}}"
                 "{{end}}",
                 id});
    if (!nets.ok()) continue;
    std::string network = container::trim(nets.out);
    if (network.empty()) continue;
    auto on_net = container::run(docker, {"ps", "-q", "--filter", "network=" + network});
    if (!on_net.ok()) continue;
    if (container::nonblank_lines(on_net.out).size() < 2) {
      container::run(docker, {"rm", "-f", id});
      container::run(docker, {"network", "rm", network});
    }
  }
}

}  // namespace zindo::pty::egress
