#include "pty/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "pty/lib.hpp"

extern char** environ;

namespace zindo::pty::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "zindo_pty::sandbox";

// What every confined process gets, before the home folder's plan: the host's files read-only,
// its own devices (with its own terminal instances), process list, temporary folders, /run,
// System V IPC and network, in a user namespace of its own (which the user-mode network
// joins to reach the network namespace); no capabilities, so even a root agent cannot undo
// a mount or a route.
const std::vector<std::string> kBaseArgs{"--ro-bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--tmpfs",
                                         "/dev/shm",
                                         "--proc",
                                         "/proc",
                                         "--tmpfs",
                                         "/tmp",
                                         "--tmpfs",
                                         "/var/tmp",
                                         "--tmpfs",
                                         "/run",
                                         "--unshare-pid",
                                         "--unshare-ipc",
                                         "--unshare-net",
                                         "--unshare-user",
                                         "--die-with-parent",
                                         "--cap-drop",
                                         "ALL"};

std::string trim_trailing_slashes(std::string_view home) {
  std::string t(home);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// The folders where writes stay allowed, in profile order: the temporary folders, the
// working folder as given, and its canonical path when that differs.
std::vector<std::string> write_allowed(const std::optional<fs::path>& cwd, bool lossy) {
  std::vector<std::string> out{"/private/tmp", "/private/var/folders", "/tmp"};
  if (cwd) {
    std::string given = lossy ? core::utf8_lossy(cwd->string()) : cwd->string();
    out.push_back(given);
    std::error_code ec;
    fs::path canonical = fs::canonical(*cwd, ec);
    if (!ec) {
      std::string resolved = lossy ? core::utf8_lossy(canonical.string()) : canonical.string();
      if (resolved != given) out.push_back(resolved);
    }
  }
  return out;
}

bool lstat_of(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The home folder's plan. Every folder of home that holds a denied entry (home itself
// included) becomes an empty file system into which what may be seen is bound back, one
// entry at a time, as it is at launch: a denied entry is absent whether or not it exists
// now, and one created later does not appear. Sockets are not bound back.
class HomePlan {
 public:
  HomePlan(std::vector<std::string>& args, const std::vector<std::string>& denied) : args_(args) {
    for (const auto& d : denied) {
      denied_.insert(d);
      for (auto slash = d.find('/'); slash != std::string::npos; slash = d.find('/', slash + 1))
        ancestors_.insert(d.substr(0, slash));
    }
  }

  // Masks `dir`, the home-relative folder `rel` ("" for home), and its own masked folders.
  void mask(const fs::path& dir, const std::string& rel, int depth = 0) {
    if (depth > 8) return;
    args_.insert(args_.end(), {"--tmpfs", dir.string()});
    masked_.push_back(dir.string());
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      std::string r = rel.empty() ? path.filename().string() : rel + "/" + path.filename().string();
      struct stat st {};
      if (!lstat_of(path, st)) continue;
      if (denied_.contains(r)) {
        // A link that is itself denied: what it points at now is covered too.
        if (S_ISLNK(st.st_mode)) cover_target(path);
        denied_paths_.push_back(path);
        continue;
      }
      if (S_ISSOCK(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(path, lec);
        if (lec) continue;
        args_.insert(args_.end(), {"--symlink", target.string(), path.string()});
        // A linked folder that holds denied entries is masked where it really is.
        if (ancestors_.contains(r)) {
          fs::path real = fs::canonical(path, lec);
          if (!lec && fs::is_directory(real, lec)) mask(real, r, depth + 1);
        }
        continue;
      }
      if (S_ISDIR(st.st_mode) && ancestors_.contains(r)) {
        mask(path, r, depth + 1);
        continue;
      }
      args_.insert(args_.end(), {"--ro-bind-try", path.string(), path.string()});
      if (S_ISDIR(st.st_mode)) bound_dirs_.push_back(path);
    }
  }

  // The folders bound back whole, whose sockets are still to be hidden.
  const std::vector<fs::path>& bound_dirs() const { return bound_dirs_; }

  // The denied entries found (their host paths), for the working-folder check.
  const std::vector<fs::path>& denied_paths() const { return denied_paths_; }
  // The masked folders, to be made read-only once everything is bound into them.
  const std::vector<std::string>& masked() const { return masked_; }

 private:
  void cover_target(const fs::path& link) {
    std::error_code ec;
    fs::path real = fs::canonical(link, ec);
    if (ec) return;
    if (fs::is_directory(real, ec))
      args_.insert(args_.end(), {"--tmpfs", real.string(), "--remount-ro", real.string()});
    else
      args_.insert(args_.end(), {"--ro-bind", "/dev/null", real.string()});
    denied_paths_.push_back(real);
  }

  std::vector<std::string>& args_;
  std::set<std::string> denied_;
  std::set<std::string> ancestors_;
  std::vector<fs::path> denied_paths_;
  std::vector<std::string> masked_;
  std::vector<fs::path> bound_dirs_;
};

// How many sockets a launch hides at most: a host full of them refuses it.
constexpr std::size_t kMaxHiddenSockets = 4096;

// The paths of the host's bound unix sockets, as the kernel lists them (abstract ones,
// which the sandbox's own network namespace hides, and unnamed ones are left out).
std::vector<fs::path> host_socket_paths() {
  std::vector<fs::path> out;
  int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t start = text.find('\n');  // past the heading
  while (start != std::string::npos && start + 1 < text.size()) {
    std::size_t end = text.find('\n', start + 1);
    std::string_view line(text.data() + start + 1,
                          (end == std::string::npos ? text.size() : end) - start - 1);
    start = end;
    // Seven fields, then the path, which may hold blanks.
    std::size_t pos = 0;
    for (int field = 0; field < 7 && pos != std::string_view::npos; ++field) {
      pos = line.find_first_not_of(' ', pos);
      pos = pos == std::string_view::npos ? pos : line.find(' ', pos);
    }
    if (pos == std::string_view::npos || pos + 1 >= line.size()) continue;
    std::string_view path = line.substr(pos + 1);
    if (path.starts_with('/')) out.emplace_back(path);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Where the sandbox shows a tree of its own instead of the host's.
const std::vector<fs::path> kReplacedTrees{"/dev", "/proc", "/tmp", "/var/tmp", "/run", "/sys"};

// The resolver file the sandbox reads: where /etc/resolv.conf leads, when that is a place
// of the host that the sandbox replaces (/run on many systems), else /etc/resolv.conf.
std::string resolver_path() {
  std::error_code ec;
  fs::path real = fs::weakly_canonical("/etc/resolv.conf", ec);
  if (ec || real.empty()) return "/etc/resolv.conf";
  return real.string();
}

// Runs a trivial confined process with `bwrap` to see whether it can work here (it needs
// mount namespaces, which some containers and kernels refuse). Remembered per program.
bool bwrap_works(const std::string& bwrap) {
  static std::mutex m;
  static std::map<std::string, bool> known;
  std::lock_guard lock(m);
  if (auto it = known.find(bwrap); it != known.end()) return it->second;

  bool ok = false;
  struct stat st {};
  if (::stat(bwrap.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::string> args{bwrap};
    args.insert(args.end(), kBaseArgs.begin(), kBaseArgs.end());
    args.insert(args.end(), {"--", "/bin/true"});
    core::process::Options options;
    options.out = core::process::Stream::Null;
    options.err = core::process::Stream::Null;
    auto run = core::process::run(args, options);
    ok = run && run->success();
  }
  known[bwrap] = ok;
  return ok;
}

}  // namespace

const std::vector<std::string>& denied_entries() {
  static const std::vector<std::string> entries{
      ".ssh",
      ".aws",
      ".gnupg",
      ".kube",
      ".docker",
      ".config/gcloud",
      ".config/gh",
      ".config/zindo",
      ".netrc",
      ".npmrc",
      ".pypirc",
      ".git-credentials",
      ".zindo",
      ".config/kestomar",
      ".kestomar",
      "Library/Keychains",
      "Library/Cookies",
      "Library/Safari",
      "Library/Application Support/Google/Chrome",
      "Library/Application Support/Firefox",
      "Library/Application Support/com.apple.sharedfilelist",
  };
  return entries;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

std::string indent(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += "  " + lines[i];
  }
  return out;
}

std::string build_profile(std::string_view home, const std::optional<fs::path>& cwd) {
  std::string t = trim_trailing_slashes(home);
  std::vector<std::string> deny;
  for (const auto& e : denied_entries()) deny.push_back("(subpath " + quote(t + "/" + e) + ")");
  std::vector<std::string> allow;
  for (const auto& a : write_allowed(cwd, true)) allow.push_back("(subpath " + quote(a) + ")");
  return "(version 1)\n(allow default)\n; --- deny reads of credential/secret stores ---\n"
         "(deny file-read*\n" +
         indent(deny) +
         ")\n; --- confine writes to the workspace and temp ---\n(deny file-write* (subpath " +
         quote(home) + "))\n(allow file-write*\n" + indent(allow) + ")\n";
}

bool available() {
  struct stat st {};
  return ::stat(kSandboxExec, &st) == 0;
}

const std::vector<std::string>& linux_denied_entries() {
  static const std::vector<std::string> entries{
      ".mozilla",
      ".config/google-chrome",
      ".config/chromium",
      ".config/BraveSoftware",
      ".config/microsoft-edge",
      ".var/app/org.mozilla.firefox",
      ".var/app/com.google.Chrome",
      ".var/app/org.chromium.Chromium",
      "snap/firefox",
      "snap/chromium",
      ".local/share/keyrings",
      ".password-store",
      ".pki",
      ".config/hub",
      ".config/rclone",
      ".vault-token",
      ".azure",
      ".terraform.d/credentials.tfrc.json",
  };
  return entries;
}

namespace {

// The agent program's name, without the folders it was named with.
std::string_view agent_name(std::string_view agent) {
  return agent.substr(agent.rfind('/') == std::string_view::npos ? 0 : agent.rfind('/') + 1);
}

// Each agent's files of sign-in credentials, home-relative.
const std::vector<std::pair<std::string, std::vector<std::string>>>& agent_credentials() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table{
      {"claude", {".claude/.credentials.json"}},
      {"codex", {".codex/auth.json"}},
      {"opencode", {".local/share/opencode/auth.json"}},
      {"pi", {".pi/agent/auth.json"}},
  };
  return table;
}

}  // namespace

std::vector<std::string> other_agents_credentials(std::string_view agent) {
  std::vector<std::string> out;
  for (const auto& [name, files] : agent_credentials())
    if (name != agent_name(agent)) out.insert(out.end(), files.begin(), files.end());
  return out;
}

std::vector<std::string> agent_state_entries(std::string_view agent) {
  std::string_view name = agent_name(agent);
  if (name == "claude") return {".claude", ".claude.json"};
  if (name == "codex") return {".codex"};
  if (name == "opencode")
    return {".config/opencode", ".local/share/opencode", ".local/state/opencode",
            ".cache/opencode"};
  if (name == "pi") return {".pi"};
  return {};
}

const std::vector<std::string>& host_session_variables() {
  static const std::vector<std::string> names{
      "SSH_AUTH_SOCK",
      "SSH_AGENT_PID",
      "GPG_AGENT_INFO",
      "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS",
      "TMUX",
      "TMUX_PANE",
      "TMUX_TMPDIR",
      "STY",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XAUTHORITY",
      "XDG_RUNTIME_DIR",
      "SESSION_MANAGER",
      "DOCKER_HOST",
      "PULSE_SERVER",
      "GNOME_KEYRING_CONTROL",
      "KRB5CCNAME",
      "ZELLIJ",
      "ZELLIJ_SESSION_NAME",
      "KITTY_LISTEN_ON",
      "WEZTERM_UNIX_SOCKET",
      "NVIM",
      "NVIM_LISTEN_ADDRESS",
      "VSCODE_IPC_HOOK_CLI",
      "VSCODE_GIT_IPC_HANDLE",
      "ATSPI_BUS_ADDRESS",
  };
  return names;
}

core::Result<std::vector<std::string>> bwrap_args(std::string_view home,
                                                  const std::optional<fs::path>& cwd,
                                                  std::string_view agent,
                                                  const std::optional<GraphAccess>& graph) {
  std::vector<std::string> args(kBaseArgs.begin(), kBaseArgs.end());
  args.insert(args.end(),
              {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd),
               "--ro-bind-data", std::to_string(kResolvFd), resolver_path()});
  for (const auto& name : host_session_variables()) args.insert(args.end(), {"--unsetenv", name});

  // Paths are decided on what they really name: a spelling with ".." or a link must not
  // lead the working folder's bind over a mask.
  std::optional<fs::path> work;
  if (cwd) {
    std::error_code ec;
    work = fs::canonical(*cwd, ec);
    if (ec)
      return core::fail(fmt::format("the sandbox cannot use the working folder {}: {}",
                                    core::utf8_lossy(cwd->string()), ec.message()));
  }
  std::vector<fs::path> denied_paths;
  std::vector<std::string> masked;
  std::vector<fs::path> bound_dirs;
  std::optional<fs::path> real_home;
  std::string t = trim_trailing_slashes(home);
  if (!t.empty()) {
    std::error_code ec;
    fs::path h = fs::canonical(t, ec);
    if (!ec && fs::is_directory(h, ec) && h != "/") real_home = h;
  }
  if (real_home) {
    std::vector<std::string> denied = denied_entries();
    denied.insert(denied.end(), linux_denied_entries().begin(), linux_denied_entries().end());
    for (auto& c : other_agents_credentials(agent)) denied.push_back(std::move(c));
    HomePlan plan(args, denied);
    plan.mask(*real_home, "");
    denied_paths = plan.denied_paths();
    for (const auto& d : denied) denied_paths.push_back(*real_home / d);
    masked = plan.masked();
    bound_dirs = plan.bound_dirs();

    // The agent's own state, writable; made now when missing, as the agent would on its
    // first start.
    for (const auto& entry : agent_state_entries(agent)) {
      fs::path p = *real_home / entry;
      std::error_code sec;
      struct stat st {};
      if (!lstat_of(p, st)) {
        if (entry.ends_with(".json")) {
          fs::create_directories(p.parent_path(), sec);
          int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd >= 0) {
            [[maybe_unused]] auto w = ::write(fd, "{}", 2);
            ::close(fd);
          }
        } else {
          fs::create_directories(p, sec);
          fs::permissions(p, fs::perms::owner_all, sec);
        }
        if (!lstat_of(p, st)) continue;
      }
      if (S_ISLNK(st.st_mode)) continue;  // a link could lead anywhere
      args.insert(args.end(), {"--bind", p.string(), p.string()});
    }
  }
  // The graph's address for the agent's graph server, though it lies in a denied folder.
  if (graph && graph->url_file) {
    struct stat st {};
    if (lstat_of(*graph->url_file, st) && S_ISREG(st.st_mode))
      args.insert(args.end(), {"--ro-bind", graph->url_file->string(), graph->url_file->string()});
  }

  if (work) {
    for (const auto& d : denied_paths)
      if (within(d, *work))
        return core::fail(fmt::format(
            "the sandbox cannot use {} as the working folder: it holds {}, which a confined pane "
            "may not read",
            core::utf8_lossy(work->string()), core::utf8_lossy(d.string())));
    args.insert(args.end(), {"--bind", work->string(), work->string(), "--chdir", work->string()});
  }
  // A host service's socket in a bound tree would accept a connection through the read-only
  // bind: each one the host's services have bound where the sandbox shows the host's files is
  // covered. In home that is the folders bound back whole, never the agent's own state.
  std::vector<fs::path> sockets;
  for (const auto& listed : host_socket_paths()) {
    std::error_code ec;
    fs::path parent = fs::canonical(listed.parent_path(), ec);
    if (ec) continue;
    fs::path path = parent / listed.filename();
    struct stat st {};
    if (!lstat_of(path, st) || !S_ISSOCK(st.st_mode)) continue;
    auto under = [&](const fs::path& tree) { return within(path, tree); };
    bool shown = !std::any_of(kReplacedTrees.begin(), kReplacedTrees.end(), under);
    if (real_home && within(path, *real_home)) {
      shown = std::any_of(bound_dirs.begin(), bound_dirs.end(), under);
      for (const auto& entry : agent_state_entries(agent))
        if (within(path, *real_home / entry)) shown = false;
    }
    if (work && within(path, *work)) shown = true;
    if (shown) sockets.push_back(path);
  }
  if (sockets.size() > kMaxHiddenSockets)
    return core::fail(fmt::format(
        "the sandbox cannot hide the {} sockets of the host in the folders it shows (at most {}); "
        "the pane was not started",
        sockets.size(), kMaxHiddenSockets));
  for (const auto& sock : sockets)
    args.insert(args.end(), {"--ro-bind", "/dev/null", sock.string()});

  for (auto it = masked.rbegin(); it != masked.rend(); ++it)
    args.insert(args.end(), {"--remount-ro", *it});
  return args;
}

namespace {

std::optional<std::string> first_executable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

}  // namespace

core::Result<Confined> confined_command(std::string_view home, const std::optional<fs::path>& cwd,
                                        std::string_view agent, const std::string& shell,
                                        const Tools& tools,
                                        const std::optional<GraphAccess>& graph) {
  if (available())
    return Confined{{kSandboxExec, "-p", build_profile(home, cwd), shell}, std::nullopt};
  for (const auto& bwrap : tools.bwrap) {
    if (!bwrap_works(bwrap)) continue;
    std::optional<std::string> network = first_executable(tools.network);
    if (!network)
      return core::fail(
          "the sandbox needs pasta for the pane's network (install the passt package); the pane "
          "was not started");
    auto nsenter = first_executable(tools.nsenter);
    auto ip = first_executable(tools.ip);
    if (!nsenter || !ip)
      return core::fail(
          "the sandbox needs nsenter and ip to keep the pane away from the host's services "
          "(install the util-linux and iproute2 packages); the pane was not started");
    Confined c;
    c.argv.push_back(bwrap);
    for (auto& a : ZTRY(bwrap_args(home, cwd, agent, graph))) c.argv.push_back(std::move(a));
    c.argv.push_back("--");
    c.argv.push_back(shell);
    c.network = network;
    c.nsenter = *nsenter;
    c.ip = *ip;
    if (graph && graph->port) c.forward_port = graph->port;
    return c;
  }
  core::log::warn(kLog, "sandbox requested but no sandbox can run here; pane not started",
                  {{"sandbox_exec", kSandboxExec}});
  return core::fail(fmt::format(
      "sandbox requested but neither {} nor bubblewrap (bwrap) can run on this machine; the "
      "pane was not started unconfined",
      kSandboxExec));
}

namespace {

// Reads from `fd` until `done` says the text is complete, the other end closes or the time
// is up.
std::string read_until(int fd, std::chrono::milliseconds timeout,
                       const std::function<bool(const std::string&)>& done) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

constexpr auto kNetworkWait = std::chrono::seconds(10);

// The parent of `pid` from /proc, or -1 when it is gone.
long parent_of(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');
  if (!paren || !paren[1] || !paren[2] || !paren[3]) return -1;
  return std::strtol(paren + 4, nullptr, 10);
}

// Whether `pid` has started a child: bubblewrap's sandboxed init does so only once all of
// its set-up, its network's loopback included, has worked.
bool has_child(long pid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    if (parent_of(std::strtol(name.c_str(), nullptr, 10)) == pid) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> host_addresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      out.push_back(std::string(text) + "/32");
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Loopback, and link-local addresses, which need an interface no route can name here.
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      out.push_back(std::string(text) + "/128");
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

core::Result<void> network_failed(const std::string& tool, std::string_view why) {
  return core::fail(fmt::format(
      "the sandbox's network could not be set up ({} {}); the pane was not started", tool, why));
}

// The pidfd calls by number: this libc's header declares them without C linkage.
int pidfd_of(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void signal_by(int pidfd, int sig) {
  ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// Waits up to `timeout` for the process held by `pidfd` to end; true once it has.
bool wait_end(int pidfd, std::chrono::milliseconds timeout) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// The network tool we started, `pid` held by `pidfd`: asked to end, killed when it does not
// within a second, then whatever it left in its own process group, and reaped. Until it is
// reaped its number, and so its group's, cannot be used again. The pidfd is closed.
void end_network_tool(pid_t pid, int pidfd) {
  signal_by(pidfd, SIGTERM);
  if (!wait_end(pidfd, std::chrono::seconds(1))) signal_by(pidfd, SIGKILL);
  wait_end(pidfd, std::chrono::seconds(1));
  ::kill(-pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  ::close(pidfd);
}

// Ends the network tool once the sandbox has ended: `exit_fd` is the read end of a pipe
// whose write end only the sandbox holds. The tool is held by a pidfd, so a number used
// again meanwhile is never signalled. False when no watcher could be started; the tool is
// ended then.
bool end_with_sandbox(int exit_fd, pid_t pid, int pidfd) {
  int watch = ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) {
    end_network_tool(pid, pidfd);
    return false;
  }
  try {
    std::thread([watch, pid, pidfd] {
      struct pollfd p[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      end_network_tool(pid, pidfd);
      ::close(watch);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    end_network_tool(pid, pidfd);
    ::close(watch);
    return false;
  }
}

// Starts children that must not outlive this process, however it ends (SIGKILL included):
// the kernel sends a child its parent-death signal when the *thread* that forked it ends, so
// they are forked by a thread of their own that never ends, and a process that is gone
// takes them with it.
class LifelongForker {
 public:
  static LifelongForker& instance() {
    static LifelongForker* forker = new LifelongForker();  // never destroyed: see run()
    return *forker;
  }

  // Forks on the lifelong thread and runs `child` in the new process (async-signal-safe
  // calls only, ending in exec or _exit); the child's number, or the error of fork.
  core::Result<pid_t> fork(const std::function<void()>& child) {
    std::unique_lock lock(m_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        return core::fail(e.what());
      }
      started_ = true;
    }
    Job job{&child};
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.finished; });
    if (job.pid < 0) return core::fail(std::strerror(job.err));
    return job.pid;
  }

 private:
  struct Job {
    const std::function<void()>* child;
    pid_t pid = -1;
    int err = 0;
    bool finished = false;
  };

  [[noreturn]] void run() {
    // No process-wide signal is taken by this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job& job = *queue_.front();
      queue_.pop_front();
      job.pid = ::fork();
      if (job.pid == 0) (*job.child)();
      job.err = errno;
      job.finished = true;
      done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<Job*> queue_;  // each waits in its caller's fork() until it is finished
  bool started_ = false;
};

// Starts `argv` (an absolute program path) tied to this process: killed once this process
// ends, in a session of its own (no terminal's signals reach it), with /dev/null for its
// standard descriptors, nothing else of ours open and every signal at its default.
core::Result<pid_t> start_tied(const std::vector<std::string>& argv) {
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  for (auto& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return core::fail(std::strerror(errno));
  auto pid = LifelongForker::instance().fork([&] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This process may have ended before the signal was asked for.
    if (::getppid() != parent) _exit(127);
    ::setsid();
    for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    ::execve(args[0], args.data(), environ);
    _exit(127);
  });
  ::close(devnull);
  return pid;
}

// The process number pasta wrote to `file`, or -1.
pid_t pid_in(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Waits until pasta, held by `pidfd`, has written its number to `file` in the folder that
// `changes` watches (it does so once it has set up the namespace), has ended, or the time is
// up. An empty result when it is ready, else why not.
std::optional<std::string> wait_ready(int pidfd, int changes, const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + kNetworkWait;
  for (;;) {
    if (pid_in(file) > 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "did not become ready";
    struct pollfd p[2] = {{changes, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return std::string(std::strerror(errno));
    if (r > 0 && p[1].revents)
      return pid_in(file) > 0 ? std::nullopt : std::optional<std::string>("failed");
    if (r > 0 && p[0].revents) {
      alignas(struct inotify_event) char buf[4096];
      [[maybe_unused]] ssize_t n = ::read(changes, buf, sizeof buf);
    }
  }
}

}  // namespace

core::Result<void> start_network(const Confined& c, int info_fd, int exit_fd, int block_fd) {
  const std::string& tool = c.network.value_or("pasta");
  // bwrap writes {"child-pid": N, ...} once the namespaces exist.
  std::string info = read_until(
      info_fd, kNetworkWait, [](const std::string& t) { return t.find('}') != std::string::npos; });
  auto key = info.find("\"child-pid\"");
  long pid = 0;
  if (key != std::string::npos) {
    auto colon = info.find(':', key);
    if (colon != std::string::npos) pid = std::strtol(info.c_str() + colon + 1, nullptr, 10);
  }
  if (pid <= 0) return core::fail(kNoSandboxedProcess);

  // pasta's defaults are not isolating: every forwarding is named "none" but the graph's
  // port of the loopback, and the gateway is not mapped to the host. It stays in the
  // foreground, so that the process started here is the one that serves and dies with this
  // process, and writes its number to a private file once the namespace is set up.
  char dir_template[] = "/tmp/zindo-net.XXXXXX";
  if (!::mkdtemp(dir_template))
    return core::fail(
        fmt::format("the sandbox's network could not be set up: {}", std::strerror(errno)));
  fs::path dir = dir_template;
  auto remove_dir = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  fs::path pid_file = dir / "pasta.pid";
  std::string forward = c.forward_port ? std::to_string(*c.forward_port) : "none";
  std::vector<std::string> args{tool,
                                "--foreground",
                                "--quiet",
                                "--config-net",
                                "--runas",
                                std::to_string(::geteuid()),
                                "-t",
                                "none",
                                "-u",
                                "none",
                                "-T",
                                forward,
                                "-U",
                                "none",
                                "--no-map-gw",
                                "--dns-forward",
                                "10.0.2.3",
                                "--pid",
                                pid_file.string(),
                                std::to_string(pid)};
  int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (changes < 0 ||
      ::inotify_add_watch(changes, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    int err = errno;
    if (changes >= 0) ::close(changes);
    remove_dir();
    return network_failed(tool, std::strerror(err));
  }
  std::optional<std::string> not_ready;
  pid_t net_pid = -1;
  int net = -1;
  if (auto started = start_tied(args); !started) {
    not_ready = started.error().message;
  } else if (net_pid = *started, net = pidfd_of(net_pid); net < 0) {
    not_ready = std::strerror(errno);
    // Not reaped yet, so the numbers are still ours to signal.
    ::kill(net_pid, SIGKILL);
    ::kill(-net_pid, SIGKILL);
    while (::waitpid(net_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    not_ready = wait_ready(net, changes, pid_file);
  }
  ::close(changes);
  remove_dir();
  if (not_ready) {
    if (net >= 0) end_network_tool(net_pid, net);
    return network_failed(tool, *not_ready);
  }
  if (!end_with_sandbox(exit_fd, net_pid, net)) return network_failed(tool, "could not be watched");

  // The host's own addresses would lead through the user-mode network back to the host's
  // services: the namespace refuses them (the ones pasta copied in are its own anyway).
  std::string routes;
  for (const auto& a : host_addresses()) routes += "route add prohibit " + a + "\n";
  if (!routes.empty()) {
    core::process::Options o;
    o.out = core::process::Stream::Null;
    o.err = core::process::Stream::Capture;
    o.stdin_bytes = routes;
    o.deadline = kNetworkWait;
    auto closed = core::process::run({c.nsenter, "--target", std::to_string(pid), "--user", "--net",
                                      "--preserve-credentials", c.ip, "-batch", "-"},
                                     o);
    if (!closed || !closed->success()) {
      std::string why = closed ? closed->err : closed.error().message;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      core::log::warn(kLog, "the sandbox's routes to the host could not be closed",
                      {{"error", why}});
      return core::fail(
          "the sandbox's network could not be kept away from the host's services; the pane was "
          "not started");
    }
  }

  char go = 1;
  if (::send(block_fd, &go, 1, MSG_NOSIGNAL) != 1) return core::fail(kNoSandboxedProcess);
  // bubblewrap may still fail in its own set-up after this point (it sets up the loopback of
  // the namespace over netlink, which fails now and then under load): wait until it has
  // started the shell, or has ended.
  auto deadline = std::chrono::steady_clock::now() + kNetworkWait;
  while (!has_child(pid)) {
    if (parent_of(pid) < 0) return core::fail(kNoSandboxedProcess);
    if (std::chrono::steady_clock::now() >= deadline)
      return core::fail("the sandbox did not start its shell in time; the pane was not started");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace zindo::pty::sandbox
