#include "pty/sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "pty/lib.hpp"

extern char** environ;

namespace zindo::pty::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "zindo_pty::sandbox";

const std::vector<std::string> kBaseArgs{"--dev-bind", "/",     "/",          "--unshare-pid",
                                         "--proc",     "/proc", "--cap-drop", "ALL"};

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

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{bwrap};
    args.insert(args.end(), kBaseArgs.begin(), kBaseArgs.end());
    args.insert(args.end(), {"--", bwrap, "--version"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      ok = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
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

std::vector<std::string> bwrap_args(std::string_view home, const std::optional<fs::path>& cwd) {
  // Everything stays as on the host by default, devices included (the pane's terminal).
  // The pane gets its own process list: through /proc/<pid>/root of an outside process the
  // host's unconfined view of the file system would be readable. It keeps no capabilities,
  // so even a root agent cannot unmount what hides the secrets.
  std::vector<std::string> args(kBaseArgs.begin(), kBaseArgs.end());
  std::string t = trim_trailing_slashes(home);
  // No writes in the home folder...
  if (!home.empty()) {
    std::string h = t.empty() ? "/" : t;
    if (exists(h)) args.insert(args.end(), {"--ro-bind", h, h});
  }
  // ...except in the folders the profile allows again, in its order.
  std::vector<std::string> allowed = write_allowed(cwd, false);
  for (const auto& a : allowed)
    if (is_dir(a)) args.insert(args.end(), {"--bind", a, a});
  // The secret stores are covered by empty read-only mounts. A working folder inside one
  // (agent worktrees live in ~/.zindo/worktrees) is bound back, or the pane could not work.
  for (const auto& e : denied_entries()) {
    std::string p = t + "/" + e;
    if (is_dir(p)) {
      args.insert(args.end(), {"--tmpfs", p});
      for (std::size_t i = 3; i < allowed.size(); ++i)
        if (is_dir(allowed[i]) && within(allowed[i], p) && allowed[i] != p)
          args.insert(args.end(), {"--bind", allowed[i], allowed[i]});
      args.insert(args.end(), {"--remount-ro", p});
    } else if (exists(p)) {
      args.insert(args.end(), {"--ro-bind", "/dev/null", p});
    }
  }
  return args;
}

core::Result<std::vector<std::string>> confined_command(
    std::string_view home, const std::optional<fs::path>& cwd, const std::string& shell,
    std::span<const std::string> bwrap_candidates) {
  if (available())
    return std::vector<std::string>{kSandboxExec, "-p", build_profile(home, cwd), shell};
  for (const auto& bwrap : bwrap_candidates) {
    if (!bwrap_works(bwrap)) continue;
    std::vector<std::string> cmd{bwrap};
    for (auto& a : bwrap_args(home, cwd)) cmd.push_back(std::move(a));
    cmd.push_back("--");
    cmd.push_back(shell);
    return cmd;
  }
  core::log::warn(kLog, "sandbox requested but no sandbox can run here; pane not started",
                  {{"sandbox_exec", kSandboxExec}});
  return core::fail(fmt::format(
      "sandbox requested but neither {} nor bubblewrap (bwrap) can run on this machine; the "
      "pane was not started unconfined",
      kSandboxExec));
}

core::Result<std::vector<std::string>> confined_command(std::string_view home,
                                                        const std::optional<fs::path>& cwd,
                                                        const std::string& shell) {
  static const std::vector<std::string> candidates{"/usr/bin/bwrap", "/usr/local/bin/bwrap"};
  return confined_command(home, cwd, shell, candidates);
}

}  // namespace zindo::pty::sandbox
