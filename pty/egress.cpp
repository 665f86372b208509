/*
 * Turns the two user files into a policy and a rule list, and turns those into Docker names, proxy
 * variables and shell text. The switch goes from read_whole through parse_policy to policy(),
 * where failures count as restricted; allow text goes line by line through parse_rule into
 * effective_allowlist. ensure_script puts that list into the proxy container's environment and a
 * hash of it into a label, so a later launch can tell whether the running proxy still fits.
 * Container and network names are derived from the workspace id alone, which lets separate calls
 * agree on them without stored state.
 */
#include "pty/egress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "pty/container.hpp"
#include "pty/lib.hpp"

namespace zindo::pty::egress {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "zindo_pty::egress";
constexpr const char* kNoDataDir = "shared data dir not set";

// Closes a descriptor when the scope ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of `path`, or the errno of the failure.
std::expected<std::string, int> read_whole(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // Created only after a successful open, so every later return closes the descriptor once.
  FdGuard guard{fd};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error value is built before the guard's destructor runs, so its close() cannot
      // overwrite errno first.
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Appends by count, not as a C string, so zero bytes in the file are kept.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& defaults() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A leading dot makes the proxy accept the domain and its subdomains; an entry without
  // one matches that host alone.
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
    // Keys of the top-level object are reported at depth 1, so a key inside a nested object does
    // not add to the count. Returning true keeps each parsed value in the document.
    doc = core::Json::parse(text, [&](int depth, core::Json::parse_event_t event, core::Json&) {
      if (event == core::Json::parse_event_t::key && depth == 1) ++top_keys;
      return true;
    });
  } catch (const core::Json::exception& e) {
    return core::fail(e.what());
  }
  if (!doc.is_object()) return core::fail("expected an object with the key \"restrict\"");
  // With {"restrict":true,"restrict":false} the count is 2 but the document holds one entry, so
  // the loop finds no foreign key and the duplicate message is used. With {"restrict":true,"x":1}
  // the loop reports "x".
  if (top_keys > 1) {
    for (const auto& [key, value] : doc.items())
      if (key != "restrict") return core::fail(fmt::format("unknown field \"{}\"", key));
    return core::fail("duplicate field \"restrict\"");
  }
  auto it = doc.find("restrict");
  // A single foreign key, as in {"x":true}, gets past the count check and is reported here as a
  // missing field, as is an empty object.
  if (it == doc.end()) return core::fail("missing field \"restrict\"");
  // Nothing is converted: 1 and "true" are rejected as well.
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
    // open() follows links, so a dangling symlink also gives ENOENT. symlink_status looks at the
    // link itself and finds it, so that case falls through to restricted; just a path with nothing
    // there means unrestricted.
    if (text.error() == ENOENT && fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
      return false;
    std::string why = std::strerror(text.error());
    core::log::error(kLog, fmt::format("cannot read egress policy: {}; failing closed", why),
                     {{"error", why}});
    return true;
  }
  if (!core::is_valid_utf8(*text)) {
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
  // Both texts have the one form parse_policy accepts, so policy() reads back the value given
  // here.
  return core::atomic_private_write(*path,
                                    restrict ? "{\"restrict\":true}\n" : "{\"restrict\":false}\n");
}

std::string read_allow_file(const std::optional<fs::path>& data_dir) {
  auto path = allow_file_path(data_dir);
  if (!path) return {};
  auto text = read_whole(*path);
  // Each failure becomes an empty text, which adds no rules: effective_allowlist then yields the
  // built-in ones, so a read error can narrow the list but not widen it.
  if (!text || !core::is_valid_utf8(*text)) return {};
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
  // The empty test must come first, since back() on an empty string is undefined. Empty text is
  // stored as a single line feed. Lines are not checked here; parse_rule drops invalid ones when
  // the list is built.
  if (body.empty() || body.back() != '\n') body += '\n';
  return core::atomic_private_write(*path, body);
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

// Example: "*.Example.COM. # note" is cut to "*.Example.COM.", lower-cased, turned into
// ".example.com." and returned as ".example.com".
std::optional<std::string> parse_rule(std::string_view line) {
  std::string rule(core::trim_ascii(line.substr(0, line.find('#'))));
  if (rule.empty()) return std::nullopt;
  for (char& c : rule)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (rule.starts_with("*.")) rule.replace(0, 2, ".");
  // A fully qualified spelling names the same host; the proxy compares hosts without it.
  if (rule.ends_with('.')) rule.pop_back();
  // A view into rule, so rule must not change from here on. It leaves out the leading dot, which
  // is part of the rule but not of the host name.
  std::string_view name = rule;
  if (name.starts_with('.')) name.remove_prefix(1);
  // At least one inner dot is required, so "localhost" gives no rule and neither does "*.com",
  // which would cover a whole top-level domain.
  if (name.empty() || name.find('.') == std::string_view::npos) return std::nullopt;
  // Every label holds something ("a..b", "..x" and "a.." name no host), so a rule reads back
  // as itself.
  if (name.starts_with('.') || name.ends_with('.') || name.find("..") != std::string_view::npos)
    return std::nullopt;
  // Ports, paths, spaces and commas are refused here, so "example.com:443" gives none. The lack of
  // commas is what lets join_commas build a list that the proxy can split again.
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
    // Must leave before the next step: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    allow_text.remove_prefix(end + 1);
  }
  // std::unique drops only neighbouring duplicates, so sorting comes first. It also makes the
  // result, and thus the proxy's label, independent of the order of lines in the file.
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

// Hashes the same joined text that ensure_script passes to the proxy. The order of the rules
// counts, so callers should pass the sorted list of effective_allowlist.
std::string allow_label(const std::vector<std::string>& rules) {
  return core::fnv1a64_hex(join_commas(rules));
}

std::vector<std::pair<std::string, std::string>> proxy_env(std::string_view workspace_id) {
  // The container name serves as host name, which Docker resolves on a user-defined network. The
  // scheme is http for HTTPS traffic too, since the client sends its CONNECT request in plain
  // text.
  std::string url = fmt::format("http://{}:{}", proxy_name(workspace_id), kProxyPort);
  const std::string local = "localhost,127.0.0.1,::1";
  // Both spellings are set because programs differ in which one they read.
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
  // Despite its name, this test succeeds when no running container has exactly this name and both
  // labels. A proxy started with other rules or another image therefore counts as absent and is
  // replaced.
  const std::string running =
      fmt::format("[ -z \"$({} ps -q --filter name=^{}$ --filter label={} --filter label={})\" ]",
                  d, p, la, li);
  // A failed network create is followed by a second inspect, since a parallel launch may have made
  // the network. An unfit proxy is removed before the new one takes its name. The new one starts
  // on the internal network and is then joined to bridge, its way out; if that fails it is
  // removed, so the repeated test reports the failure. Doubled braces are fmt's spelling of
  // literal ones.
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
  // The -a flag lists stopped proxies too.
  auto list = container::run(docker, {"ps", "-aq", "--filter", "label=zindo.egress-proxy=1"});
  if (!list.ok()) return;
  for (const auto& id : container::nonblank_lines(list.out)) {
    // Prints the attached networks other than bridge, which for a proxy made by ensure_script is
    // its workspace's internal network.
    auto nets = container::run(
        docker, {"inspect", "-f",
                 "{{range $k, $v := .NetworkSettings.Networks}}{{if ne $k \"bridge\"}}{{$k}}{{end}}"
                 "{{end}}",
                 id});
    if (!nets.ok()) continue;
    std::string network(core::trim_ascii(nets.out));
    if (network.empty()) continue;
    auto on_net = container::run(docker, {"ps", "-q", "--filter", "network=" + network});
    if (!on_net.ok()) continue;
    // A running proxy counts itself, so 2 means that at least one other container is there and
    // both stay; 1 or 0 means no one is left to serve.
    if (container::nonblank_lines(on_net.out).size() < 2) {
      // The container goes first, because Docker refuses to remove a network that still has
      // containers attached.
      container::run(docker, {"rm", "-f", id});
      container::run(docker, {"network", "rm", network});
    }
  }
}

}  // namespace zindo::pty::egress
