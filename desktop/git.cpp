#include "desktop/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "pty/lib.hpp"

extern char** environ;

namespace zindo::desktop {

namespace {

using core::OrderedJson;
using pty::utf8_lossy;
using pty::valid_utf8;

// ---- text helpers -------------------------------------------------------------------------

// Byte length of the Unicode white-space character that ends `s`, or 0.
size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = s.back();
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  auto ends = [&](std::string_view tail) { return s.ends_with(tail); };
  if (ends("\xC2\x85") || ends("\xC2\xA0")) return 2;
  if (ends("\xE1\x9A\x80") || ends("\xE2\x80\xA8") || ends("\xE2\x80\xA9") ||
      ends("\xE2\x80\xAF") || ends("\xE2\x81\x9F") || ends("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && s[s.size() - 3] == '\xE2' && s[s.size() - 2] == '\x80' && last >= 0x80 &&
      last <= 0x8A)  // U+2000 to U+200A
    return 3;
  return 0;
}

size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char first = s.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && ws_suffix(s.substr(0, n)) == n) return n;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

// Lines at line feeds, a carriage return before the feed belonging to the break; no empty
// last line for a text that ends with a feed.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ws_prefix(s.substr(i))) i += ws_prefix(s.substr(i));
    size_t start = i;
    while (i < s.size() && !ws_prefix(s.substr(i))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::optional<uint32_t> parse_count(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return list;
}

OrderedJson json_optional(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// ---- processes ----------------------------------------------------------------------------

// Variables that make git work on some other repository than the one after -C (the list git
// itself clears when it moves into another repository). A desktop started from a git hook or
// a terminal inside a repository may carry them.
constexpr std::array<std::string_view, 16> kRepositoryVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

core::Error run_error(int err) {
  return core::Error("failed to run git: " + os_error(err));
}

std::vector<std::string> child_environment(const git::RunOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv(*entry);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = std::ranges::find(kRepositoryVariables, name) != kRepositoryVariables.end();
    for (const auto& [set_name, value] : options.env) drop = drop || set_name == name;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never overwrites one of them.
bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int k = 0; k < 2; ++k) {
    if (fds[k] > 2) continue;
    int moved = fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fds[k]);
    errno = saved;
    fds[k] = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    int saved = errno;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    errno = saved;
    return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

core::Result<pid_t> spawn_git(std::string_view dir, const std::vector<std::string>& args,
                              const git::RunOptions& options, int out_fd, int err_fd) {
  std::vector<std::string> argv_text = {"git", "-C", std::string(dir)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so that a deadline can end git with every helper it started;
  // signals the desktop ignores or blocks are back to normal in the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(run_error(rc));
  return pid;
}

int decode_exit(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void wait_blocking(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

OrderedJson GitFileChange::to_json() const {
  return {{"path", path}, {"status", status}, {"staged", staged}};
}

OrderedJson GitCommit::to_json() const {
  return {{"hash", hash},       {"short", short_id},  {"parents", parents}, {"refs", refs},
          {"is_head", is_head}, {"subject", subject}, {"author", author},   {"date", date}};
}

OrderedJson GitOverview::to_json() const {
  return {{"is_repo", is_repo},
          {"branch", branch},
          {"upstream", json_optional(upstream)},
          {"ahead", ahead},
          {"behind", behind},
          {"changes", json_list(changes)},
          {"commits", json_list(commits)}};
}

OrderedJson WorktreeStatus::to_json() const {
  return {{"path", path},         {"branch", branch}, {"head", head},         {"is_main", is_main},
          {"detached", detached}, {"locked", locked}, {"prunable", prunable}, {"dirty", dirty},
          {"ahead", ahead},       {"behind", behind}};
}

OrderedJson BranchInfo::to_json() const {
  return {{"name", name}, {"worktree_path", json_optional(worktree_path)}};
}

OrderedJson RepoMap::to_json() const {
  return {
      {"is_repo", is_repo}, {"worktrees", json_list(worktrees)}, {"branches", json_list(branches)}};
}

OrderedJson BranchOptions::to_json() const {
  return {{"is_repo", is_repo},
          {"current", current},
          {"default_ref", default_ref},
          {"local", json_list(local)},
          {"remote", remote}};
}

namespace git {

// ---- runner -------------------------------------------------------------------------------

core::Result<RunOutput> run_direct(std::string_view dir, const std::vector<std::string>& args,
                                   const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (!make_pipe(out_pipe)) return std::unexpected(run_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (!make_pipe(err_pipe)) return std::unexpected(run_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  pid_t pid = ZTRY(spawn_git(dir, args, options, out_write.get(), err_write.get()));
  out_write.reset();
  err_write.reset();

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      options.deadline ? std::optional(start + *options.deadline) : std::nullopt;
  auto kill_group = [&] { kill(-pid, SIGKILL); };

  RunOutput result;
  bool reaped = false;
  int status = 0;
  std::array<pollfd, 2> fds = {pollfd{out_read.get(), POLLIN, 0},
                               pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};

  // Drain both pipes (a chatty git must never block on a full pipe) until both reach end of
  // file. With a deadline, the child is checked for every 50 ms while waiting.
  auto open_count = [&] {
    return std::ranges::count_if(fds, [](const pollfd& p) { return p.fd >= 0; });
  };
  while (open_count() > 0) {
    int timeout = -1;
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) {
        kill_group();
        if (!reaped) {
          wait_blocking(pid, &status);
          reaped = true;
          result.timed_out = true;
        }
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, 50));
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_group();
      if (!reaped) wait_blocking(pid, &status);
      return std::unexpected(run_error(err));
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;  // end of file (or an unreadable pipe): stop watching it
      }
    }
    if (deadline && !reaped) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) reaped = true;
    }
  }

  if (!reaped) {
    if (!deadline) {
      pid_t r;
      while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) return std::unexpected(run_error(errno));
    } else {
      for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(run_error(errno));
        if (Clock::now() >= *deadline) {
          kill_group();
          wait_blocking(pid, &status);
          result.timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  result.exit_code = result.timed_out ? -1 : decode_exit(status);
  return result;
}

std::optional<std::string> git(std::string_view dir, const std::vector<std::string>& args) {
  // `git -C ""` would answer for the desktop's own working directory.
  if (dir.empty()) return std::nullopt;
  auto run = run_direct(dir, args);
  if (!run || !run->success() || !valid_utf8(run->out)) return std::nullopt;
  return std::string(trim_end(run->out));
}

std::string_view trim(std::string_view text) {
  while (size_t n = ws_prefix(text)) text.remove_prefix(n);
  return trim_end(text);
}

bool unusable_ref(std::string_view t) {
  return t.empty() || t.starts_with('-') || t.find('\0') != std::string_view::npos;
}

std::string first_error_line(std::string_view stderr_bytes, std::string_view fallback) {
  std::string text = utf8_lossy(stderr_bytes);
  std::vector<std::string_view> kept;
  for (std::string_view line : lines(text)) {
    line = trim(line);
    if (!line.empty()) kept.push_back(line);
  }
  std::string_view chosen = fallback;
  if (!kept.empty()) {
    auto it = std::ranges::find_if(kept, [](std::string_view l) {
      return l.starts_with("fatal:") || l.starts_with("error:") || l.starts_with("CONFLICT");
    });
    chosen = it != kept.end() ? *it : kept.back();
  }
  chosen = strip_repeated(chosen, "fatal: ");
  chosen = strip_repeated(chosen, "error: ");
  return std::string(chosen);
}

bool valid_branch_name(std::string_view dir, std::string_view name) {
  std::string_view t = trim(name);
  if (unusable_ref(t) || t == "@" || t == "HEAD" || t.find("@{") != std::string_view::npos)
    return false;
  return git(dir, {"check-ref-format", "--branch", std::string(t)}).has_value();
}

std::optional<std::string> current_branch(std::string_view dir) {
  auto name = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!name) return std::nullopt;
  if (*name != "HEAD") return name;
  auto short_id = git(dir, {"rev-parse", "--short", "HEAD"});
  if (!short_id) return std::nullopt;
  return "detached@" + *short_id;
}

std::string head_sha(std::string_view dir) {
  return git(dir, {"rev-parse", "HEAD"}).value_or("");
}

// ---- overview and repository map ----------------------------------------------------------

bool is_repo(std::string_view dir) {
  return git(dir, {"rev-parse", "--is-inside-work-tree"}) == "true";
}

namespace {

std::pair<uint32_t, uint32_t> ahead_behind(std::string_view dir) {
  auto text = git(dir, {"rev-list", "--left-right", "--count", "@{u}...HEAD"});
  if (!text) return {0, 0};
  auto w = words(*text);
  auto count = [&](size_t k) { return k < w.size() ? parse_count(w[k]).value_or(0) : 0; };
  return {count(1), count(0)};  // git prints behind, then ahead
}

uint32_t count_nonempty_lines(std::string_view text) {
  auto all = lines(text);
  return static_cast<uint32_t>(std::ranges::count_if(all, [](auto l) { return !l.empty(); }));
}

}  // namespace

std::optional<GitFileChange> parse_status_line(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  // Short status always starts with two ASCII codes and a blank; anything else is no change.
  if (static_cast<unsigned char>(line[0]) >= 0x80 || static_cast<unsigned char>(line[1]) >= 0x80 ||
      static_cast<unsigned char>(line[2]) >= 0x80)
    return std::nullopt;
  char x = line[0], y = line[1];
  std::string_view path = line.substr(3);
  GitFileChange change;
  char code = x;
  change.staged = true;
  if (x == '?' || x == ' ') {
    code = y;
    change.staged = false;
  }
  if (code == 'C' || code == 'R') {
    if (size_t arrow = path.rfind(" -> "); arrow != std::string_view::npos)
      path.remove_prefix(arrow + 4);
  }
  change.path = std::string(path);
  change.status = std::string_view("?ACDRU").find(code) != std::string_view::npos
                      ? std::string(1, code)
                      : std::string("M");
  return change;
}

GitCommit parse_log_line(std::string_view line) {
  auto pieces = split(line, "\x1f");
  auto piece = [&](size_t k) { return k < pieces.size() ? pieces[k] : std::string_view(); };
  GitCommit c;
  c.hash = piece(0);
  c.short_id = piece(1);
  c.parents = words(piece(2));
  c.subject = piece(4);
  c.author = piece(5);
  c.date = piece(6);
  std::vector<std::string> refs;
  for (std::string_view part : split(piece(3), ",")) {
    part = trim(part);
    if (part.empty() || part == "origin/HEAD" || part == "grafted") continue;
    if (part.starts_with("HEAD -> ")) {
      refs.emplace_back(part.substr(8));
      c.is_head = true;
    } else if (part == "HEAD") {
      c.is_head = true;
    } else if (part.starts_with("tag: ")) {
      refs.emplace_back(part.substr(5));
    } else {
      refs.emplace_back(part);
    }
  }
  // A remote-tracking branch is shown only where its local twin is not on the same commit.
  for (const auto& r : refs) {
    if (r.starts_with("origin/") && std::ranges::find(refs, r.substr(7)) != refs.end()) continue;
    c.refs.push_back(r);
  }
  return c;
}

WorktreeStatus parse_worktree_block(std::string_view block) {
  WorktreeStatus w;
  auto flag = [](std::string_view line, std::string_view word) {
    return line == word ||
           (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
  };
  for (std::string_view line : lines(block)) {
    if (line.starts_with("worktree ")) {
      w.path = std::string(line.substr(9));
    } else if (line.starts_with("HEAD ")) {
      w.head = std::string(line.substr(5, 8));
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      w.branch = std::string(b);
    } else if (line == "detached") {
      w.detached = true;
    } else if (flag(line, "locked")) {
      w.locked = true;
    } else if (flag(line, "prunable")) {
      w.prunable = true;
    }
  }
  return w;
}

GitOverview overview(std::string_view dir) {
  GitOverview o;
  if (!is_repo(dir)) return o;
  o.branch = current_branch(dir).value_or("");
  o.upstream = git(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  std::tie(o.ahead, o.behind) = ahead_behind(dir);
  if (auto status = git(dir, {"status", "--porcelain=v1", "-uall"})) {
    for (std::string_view line : lines(*status)) {
      if (auto change = parse_status_line(line)) o.changes.push_back(std::move(*change));
    }
  }
  if (auto log = git(
          dir, {"log", "-n", "120", "--pretty=format:%H%x1f%h%x1f%P%x1f%D%x1f%s%x1f%an%x1f%cr"})) {
    for (std::string_view line : lines(*log)) o.commits.push_back(parse_log_line(line));
  }
  o.is_repo = true;
  return o;
}

std::vector<BranchInfo> local_branches(std::string_view dir) {
  std::vector<BranchInfo> out;
  auto text =
      git(dir, {"for-each-ref", "refs/heads", "--format=%(refname:short)\x1f%(worktreepath)"});
  if (!text) return out;
  for (std::string_view line : lines(*text)) {
    auto pieces = split(line, "\x1f");
    if (pieces[0].empty()) continue;
    BranchInfo b{std::string(pieces[0]), std::nullopt};
    if (pieces.size() > 1 && !pieces[1].empty()) {
      std::string path(pieces[1]);
      struct stat st;
      if (stat(path.c_str(), &st) == 0) b.worktree_path = std::move(path);
    }
    out.push_back(std::move(b));
  }
  return out;
}

RepoMap repo_map(std::string_view dir) {
  RepoMap m;
  if (!is_repo(dir)) return m;
  if (auto text = git(dir, {"worktree", "list", "--porcelain"})) {
    for (std::string_view block : split(*text, "\n\n")) {
      WorktreeStatus w = parse_worktree_block(block);
      if (w.path.empty()) continue;
      w.is_main = m.worktrees.empty();
      m.worktrees.push_back(std::move(w));
    }
  }
  for (auto& w : m.worktrees) {
    if (w.prunable) continue;
    if (auto status = git(w.path, {"status", "--porcelain=v1", "-uall"}))
      w.dirty = count_nonempty_lines(*status);
    std::tie(w.ahead, w.behind) = ahead_behind(w.path);
  }
  m.branches = local_branches(dir);
  m.is_repo = true;
  return m;
}

// ---- diffs --------------------------------------------------------------------------------

void append_untracked(std::string_view dir, std::string& text) {
  auto listing = git(dir, {"ls-files", "--others", "--exclude-standard"});
  if (!listing) return;
  for (std::string_view path : lines(*listing)) {
    if (path.empty()) continue;
    auto run = run_direct(dir, {"diff", "--no-index", "--", "/dev/null", std::string(path)});
    if (!run || !valid_utf8(run->out)) continue;
    std::string_view diff = trim_end(run->out);
    if (diff.empty()) continue;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text.append(diff);
    text += '\n';
  }
}

std::string working_diff(std::string_view dir) {
  std::string text = git(dir, {"diff", "HEAD"}).value_or("");
  append_untracked(dir, text);
  return text;
}

core::Result<std::string> diff_against(std::string_view work_dir, std::string_view base_in) {
  std::string base(trim(base_in));
  if (unusable_ref(base)) return core::fail("invalid base ref: '" + base + "'");
  if (!git(work_dir, {"rev-parse", "--verify", "--quiet", base + "^{commit}"}))
    return core::fail("base ref '" + base + "' doesn't resolve to a commit here");
  std::string text = git(work_dir, {"diff", base, "--"}).value_or("");
  append_untracked(work_dir, text);
  return text;
}

// ---- branch options, identity, fetch ------------------------------------------------------

BranchOptions branch_options(std::string_view dir) {
  BranchOptions b;
  if (!is_repo(dir)) return b;
  b.current = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");
  if (b.current == "HEAD") b.current.clear();
  if (auto text = git(dir, {"for-each-ref", "refs/remotes", "--format=%(refname)"})) {
    for (std::string_view line : lines(*text)) {
      constexpr std::string_view prefix = "refs/remotes/";
      if (line.ends_with("/HEAD") || !line.starts_with(prefix) || line.size() == prefix.size())
        continue;
      b.remote.emplace_back(line.substr(prefix.size()));
    }
  }
  b.local = local_branches(dir);
  auto has_remote = [&](std::string_view r) {
    return std::ranges::find(b.remote, r) != b.remote.end();
  };
  auto has_local = [&](std::string_view n) {
    return std::ranges::any_of(b.local, [&](const BranchInfo& i) { return i.name == n; });
  };
  auto origin_head = git(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (origin_head && !origin_head->empty()) {
    b.default_ref = *origin_head;
  } else if (has_remote("origin/main")) {
    b.default_ref = "origin/main";
  } else if (has_remote("origin/master")) {
    b.default_ref = "origin/master";
  } else if (has_local("main")) {
    b.default_ref = "main";
  } else if (has_local("master")) {
    b.default_ref = "master";
  } else {
    b.default_ref = b.current;
  }
  b.is_repo = true;
  return b;
}

// Removes the user name and any password or token from a remote URL: "scheme://user:token@host/p"
// becomes "scheme://host/p" and the scp-like "user@host:path" becomes "host:path". The
// identifier reaches pane environments, the provenance database and its exports.
std::string without_credentials(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t host = scheme + 3;
    size_t end = url.find_first_of("/?#", host);
    std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
  }
  // scp-like syntax, as git reads it: a ":" before any "/".
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view host = url.substr(0, colon);
    if (size_t at = host.rfind('@'); at != std::string_view::npos)
      return std::string(url.substr(at + 1));
  }
  return std::string(url);
}

std::optional<RepoIdentity> repo_identity(std::string_view dir) {
  auto origin = git(dir, {"config", "--get", "remote.origin.url"});
  if (origin && !origin->empty()) {
    std::string id = without_credentials(trim(*origin));
    while (id.ends_with('/')) id.pop_back();
    while (id.ends_with(".git")) id.resize(id.size() - 4);
    size_t cut = id.find_last_of("/:");
    std::string name = cut == std::string::npos ? id : id.substr(cut + 1);
    return RepoIdentity{std::move(id), std::move(name)};
  }
  auto top = git(dir, {"rev-parse", "--show-toplevel"});
  if (top && !top->empty()) {
    std::string_view root = *top;
    std::string_view trimmed = root;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    size_t cut = trimmed.rfind('/');
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (last.empty()) last = root;  // "/" has no last component
    return RepoIdentity{"path:" + *top, std::string(last)};
  }
  return std::nullopt;
}

core::Result<void> fetch_base(std::string_view dir, std::string_view base_ref,
                              std::chrono::seconds deadline) {
  std::string_view ref = trim(base_ref);
  if (unusable_ref(ref)) return {};
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash + 1 == ref.size()) return {};
  std::string remote(ref.substr(0, slash));
  std::string branch(ref.substr(slash + 1));
  auto remotes = git(dir, {"remote"});
  if (!remotes) return {};
  auto listed = lines(*remotes);
  if (std::ranges::find(listed, std::string_view(remote)) == listed.end()) return {};

  RunOptions options;
  // Never wait for a user: prompts get an empty answer at once and ssh does not ask.
  options.env = {{"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", "true"},
                 {"SSH_ASKPASS", "true"},
                 {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  options.deadline = deadline;
  RunOutput run = ZTRY(run_direct(
      dir, {"fetch", remote, "refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch},
      options));
  if (run.timed_out) return core::fail(fmt::format("git took longer than {}s", deadline.count()));
  if (run.exit_code == 0) return {};
  std::string err = utf8_lossy(run.err);
  std::string_view first = "git fetch failed";
  for (std::string_view line : lines(err)) {
    line = trim(line);
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  return core::fail(std::string(strip_repeated(first, "fatal: ")));
}

}  // namespace git

// ---- IPC command bodies -------------------------------------------------------------------

core::Result<std::string> current_branch(std::string repo_path) {
  return git::current_branch(repo_path).value_or("");
}

core::Result<std::string> git_head_sha(std::string repo_path) {
  return git::head_sha(repo_path);
}

core::Result<GitOverview> git_overview(std::string repo_path) {
  return git::overview(repo_path);
}

core::Result<RepoMap> git_repo_map(std::string repo_path) {
  return git::repo_map(repo_path);
}

core::Result<std::string> git_working_diff(std::string repo_path) {
  return git::working_diff(repo_path);
}

core::Result<std::string> git_diff_against(std::string work_path, std::string base) {
  return git::diff_against(work_path, base);
}

core::Result<BranchOptions> git_branch_options(std::string repo_path) {
  return git::branch_options(repo_path);
}

core::Result<void> git_fetch_base(std::string repo_path, std::string base_ref) {
  return git::fetch_base(repo_path, base_ref);
}

}  // namespace zindo::desktop
