/*
 * Runs git commands and folder operations to give a branch its own worktree, fill it, merge it
 * back and remove it. Nothing is kept between calls: the repository and the file system hold the
 * state, and git's exit code and error output become the results. A creation first claims a folder
 * with mkdir and then lets git fill it; carrying files over needs both folders to exist already,
 * and copies through open folder descriptors. A merge first commits the worktree's pending changes
 * on its branch, then merges in the repository and backs out if git refuses.
 */
#include "desktop/worktree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "desktop/commands.hpp"
#include "desktop/git.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop {

core::OrderedJson MergeReport::to_json() const {
  return {
      {"committed", committed}, {"merged", merged}, {"conflicts", conflicts}, {"message", message}};
}

namespace worktree {

namespace {

namespace fs = std::filesystem;
using core::utf8_lossy;

// A path or argument passed on as a C string ends at its first NUL, so text with one inside would
// name something else than it shows. Callers refuse such text before using it.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool blank(std::string_view s) {
  return core::trim_white_space(s).empty();
}

// Trimmed, non-blank lines of a git output, invalid UTF-8 replaced.
std::vector<std::string> text_lines(std::string_view bytes) {
  std::vector<std::string> out;
  // The views below point into this string, so it must live until the lines are copied out.
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = core::trim_white_space(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The prefix must not be empty, or the loop would never end. "fatal: fatal: x" becomes "x".
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// git's reason for refusing: its first "fatal:" or "error:" line, else its last line, with
// the lines that continue it (git's remedy, for one) joined on; `fallback` when git said
// nothing.
std::string git_reason(std::string_view err, std::string_view fallback) {
  auto kept = text_lines(err);
  if (kept.empty()) return std::string(fallback);
  auto tagged = [](std::string_view l) {
    return l.starts_with("fatal:") || l.starts_with("error:") || l.starts_with("hint:") ||
           l.starts_with("warning:");
  };
  // The last line is the fallback choice; the search below replaces it with the first tagged line,
  // if there is one.
  size_t first = kept.size() - 1;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].starts_with("fatal:") || kept[i].starts_with("error:")) {
      first = i;
      break;
    }
  }
  std::string reason(strip_repeated(strip_repeated(kept[first], "fatal: "), "error: "));
  // Joining stops at the next tagged line, so a following "hint:" or "warning:" stays out of the
  // reason.
  for (size_t i = first + 1; i < kept.size() && !tagged(kept[i]); ++i) reason += " " + kept[i];
  return reason;
}

// The full name under refs/heads/ keeps a tag of the same name from counting as the branch. When
// git can't be run the answer is false.
bool branch_exists(std::string_view repo, const std::string& branch) {
  auto run = git::run_direct(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
  return run && run->success();
}

// The last component of the repository folder, or "repo" when it has none.
std::string repo_folder_name(std::string_view repo) {
  std::string_view p = repo;
  // Trailing slashes and "/." are peeled off in turn: "/a/app/./" becomes "/a/app/.", then
  // "/a/app", which gives "app". A lone "/" keeps its one character and ends up as "repo".
  for (;;) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    if (p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  size_t cut = p.rfind('/');
  std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last)) return "repo";
  return std::string(last);
}

// Opens the folder `parts` names below the open folder `base`, one component at a time and
// never through a symbolic link; with `create`, missing folders are made. -1 on failure.
int open_below(int base, const std::vector<std::string>& parts, bool create) {
  // A new open of the folder, not a duplicate: listings must not share one read position.
  int fd = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : parts) {
    // Catches a failed first open as well as a component that failed in the previous round; the
    // parent is already closed by then.
    if (fd < 0) return -1;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the folder in between, which is as good as making it here.
      // The second open still refuses a symbolic link.
      if (::mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST)
        next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Copies the regular file `name` of folder `src` to a new file of the same name in `dst`,
// with its permission bits. A file already there (of any kind) is never touched.
bool copy_file(int src, int dst, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The type is then
  // checked on the open descriptor, so it can't change between check and read.
  int in = ::openat(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // O_EXCL makes the call fail if the name exists, even as a dangling link. The file stays private
  // to the owner until its content is complete and the real mode is set.
  int out = ::openat(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A write may take fewer bytes than asked, so the rest is offered again until the buffer is
    // done.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
  }
  // Unlike the mode given at creation, fchmod isn't reduced by the umask, so the copy gets exactly
  // the source's bits.
  if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = false;
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  // Reached only after the exclusive creation above, so what is removed is this call's own partial
  // copy.
  if (!ok) ::unlinkat(dst, name, 0);
  return ok;
}

}  // namespace

// ASCII letters, digits, "-" and "_" stay; any other character becomes one "-". Repository
// "/src/app" with branch "feat/login" gives "app-feat-login". Different branches can share a name
// ("feat/x" and "feat-x"), which create resolves with a number.
std::string folder_name(std::string_view repo, std::string_view branch) {
  std::string name = repo_folder_name(repo) + "-";
  for (unsigned char c : branch) {
    if (c < 0x80) {
      bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      name += kept ? static_cast<char>(c) : '-';
    } else if ((c & 0xC0) != 0x80) {
      name += '-';  // one for the whole character; its continuation bytes add nothing
    }
  }
  return name;
}

// "*" stands for any run of characters, also an empty one; everything else is literal. The pattern
// is split at its stars: the first piece must start the name, the last must end it, and the others
// must appear in between in order. ".env*.local" gives ".env" and ".local", so ".env.test.local"
// matches.
bool name_matches(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> pieces;
  for (std::string_view rest = pattern;;) {
    size_t star = rest.find('*');
    pieces.push_back(rest.substr(0, star));
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  if (pieces.size() == 1) return name == pattern;
  if (!name.starts_with(pieces[0])) return false;
  std::string_view rest = name.substr(pieces[0].size());
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    bool last = i + 1 == pieces.size();
    // An empty piece comes from a star at either end or from two in a row; at the end it accepts
    // whatever is left.
    if (piece.empty()) {
      if (last) return true;
      continue;
    }
    // Tested on what the earlier pieces left over, so no character is used twice: "a*a" does not
    // match "a".
    if (last) return rest.ends_with(piece);
    // Taking the leftmost match leaves the most text for later pieces, so no other position needs
    // trying.
    size_t at = rest.find(piece);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + piece.size());
  }
  return true;
}

core::Result<std::string> create(std::string_view repo, std::string_view branch,
                                 const std::optional<std::string>& base_dir,
                                 const std::optional<std::string>& base_ref, bool existing) {
  std::string b(core::trim_white_space(branch));
  if (!git::valid_branch_name(repo, b)) return core::fail("invalid branch name: '" + b + "'");
  std::optional<std::string> base;
  if (base_ref && !blank(*base_ref)) {
    base = std::string(core::trim_white_space(*base_ref));
    // A leading dash would make git read the ref as an option.
    if (base->starts_with('-') || has_nul(*base))
      return core::fail("invalid base ref: '" + *base + "'");
  }

  // A worktree whose folder was deleted by hand still holds its branch until it is pruned.
  (void)git::run_direct(repo, {"worktree", "prune"});
  // git won't normally check out one branch in two worktrees, so a branch that already has a
  // folder is answered with that folder and nothing is created.
  if (existing) {
    for (const auto& info : git::local_branches(repo)) {
      if (info.name == b && info.worktree_path && !info.worktree_path->empty())
        return *info.worktree_path;
    }
  }

  fs::path root;
  if (base_dir && !blank(*base_dir)) {
    root = *base_dir;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && core::is_valid_utf8(home) ? home : "/tmp";
    root = fs::path(h) / ".zindo" / "worktrees";
  }
  // git resolves a relative folder against the repository (-C), this process against its own
  // working directory: an absolute root makes both the same folder, and no path an option.
  std::error_code ec;
  fs::path absolute_root = fs::absolute(root, ec);
  if (!ec) root = absolute_root;
  fs::create_directories(root, ec);
  if (ec) return core::fail(io_error_text(ec));

  // The folder is taken by making it (git fills an empty one): creations whose branches map
  // to one name at the same time each get a folder of their own.
  const std::string base_name = folder_name(repo, b);
  fs::path chosen = root / base_name;
  bool made = ::mkdir(chosen.c_str(), 0777) == 0;
  // Only a taken name leads to another try, from "app-x-2" up to "app-x-99"; any other mkdir error
  // ends the search. If no folder could be made, git still runs on the last name tried and its
  // answer decides.
  for (int n = 2; !made && errno == EEXIST && n <= 99; ++n) {
    chosen = root / (base_name + "-" + std::to_string(n));
    made = ::mkdir(chosen.c_str(), 0777) == 0;
  }
  std::string path = utf8_lossy(chosen.native());

  std::vector<std::string> args = {"worktree", "add", path};
  if (existing) {
    args.push_back(b);
  } else {
    args.insert(args.end(), {"-b", b});
    if (base) args.push_back(*base);
  }
  // Must be asked before git runs: afterwards a branch made by this call can't be told from one
  // that was there before.
  const bool had_branch = existing || branch_exists(repo, b);
  auto run = git::run_direct(repo, args);
  if (run && run->exit_code == 0) return path;
  // rmdir removes only an empty folder, and only the one claimed above, so files git left in it
  // are never deleted here.
  if (made) ::rmdir(chosen.c_str());
  // git makes the branch before the worktree: a failed creation takes it away again, unless
  // it was there before or another creation of the same name made it meanwhile.
  if (!had_branch && run &&
      run->err.find("a branch named '" + b + "' already exists") == std::string::npos &&
      branch_exists(repo, b))
    (void)git::run_direct(repo, {"branch", "-D", b});
  if (!run) return std::unexpected(std::move(run).error());
  return core::fail(git_reason(run->err, "git worktree add failed"));
}

std::uint32_t carry_over_files(std::string_view repo, std::string_view worktree,
                               const std::vector<std::string>& patterns) {
  int repo_fd = ::open(std::string(repo).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (repo_fd < 0) return 0;
  int tree_fd = ::open(std::string(worktree).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree_fd < 0) {
    ::close(repo_fd);
    return 0;
  }
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  bool full = false;
  for (const auto& raw : patterns) {
    if (full) break;
    std::string_view p = core::trim_white_space(raw);
    while (p.starts_with("./")) p.remove_prefix(2);
    if (p.empty() || p.starts_with('/') || has_nul(p)) continue;
    std::vector<std::string> parts;
    bool climbs = false;
    for (std::string_view rest = p;;) {
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      // A ".." in any component, the last included, drops the whole pattern, since it could lead
      // out of the repository or the worktree.
      if (seg == "..") climbs = true;
      if (slash == std::string_view::npos) break;
      if (!seg.empty() && seg != ".") parts.emplace_back(seg);
      rest.remove_prefix(slash + 1);
    }
    if (climbs) continue;
    size_t last_slash = p.rfind('/');
    std::string_view name_pattern =
        last_slash == std::string_view::npos ? p : p.substr(last_slash + 1);

    int src = open_below(repo_fd, parts, false);
    if (src < 0) continue;
    // From here the listing owns the descriptor: src stays usable for the calls below, and
    // closedir closes it.
    DIR* listing = ::fdopendir(src);
    if (!listing) {
      ::close(src);
      continue;
    }
    int dst = -1;
    while (dirent* entry = ::readdir(listing)) {
      // Checked before each entry and across all patterns, so the last file copied may take the
      // byte total past its limit.
      if (count >= kCarryMaxFiles || total >= kCarryMaxBytes) {
        full = true;
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(src, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (!core::is_valid_utf8(name) || !name_matches(name_pattern, name)) continue;
      // Opened at the first match, so the worktree gets no empty folders for patterns that find
      // nothing.
      if (dst < 0) dst = open_below(tree_fd, parts, true);
      if (dst < 0) continue;
      struct stat there;
      // A file already in the worktree, such as one git checked out, is kept and not counted.
      if (::fstatat(dst, entry->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (copy_file(src, dst, entry->d_name)) {
        ++count;
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    if (dst >= 0) ::close(dst);
    ::closedir(listing);
  }
  ::close(tree_fd);
  ::close(repo_fd);
  return count;
}

core::Result<void> checkout(std::string_view worktree, std::string_view branch, bool create) {
  std::string b(core::trim_white_space(branch));
  // These names would reach git as an option, a detached position or cut-off text; other bad names
  // are left for git to refuse.
  if (b.empty() || b.starts_with('-') || b == "HEAD" || has_nul(b))
    return core::fail("invalid branch name: '" + b + "'");
  std::vector<std::string> args = {"switch"};
  if (create) args.push_back("-c");
  args.push_back(b);
  auto run = ZTRY(git::run_direct(worktree, args));
  if (run.exit_code == 0) return {};
  auto kept = text_lines(run.err);
  if (kept.empty()) return core::fail("git switch failed");
  return core::fail(std::string(strip_repeated(kept.front(), "fatal: ")));
}

core::Result<void> remove(std::string_view repo, std::string_view worktree, std::string_view branch,
                          bool delete_branch) {
  // Checked before the worktree is removed, so a bad name leaves everything in place.
  if (delete_branch && !branch.empty() &&
      (branch.starts_with('-') || branch == "HEAD" || has_nul(branch)))
    return core::fail("invalid branch name: '" + std::string(branch) + "'");
  // "--": the folder is the front end's text and must not be read as an option (--force).
  auto run = ZTRY(git::run_direct(repo, {"worktree", "remove", "--", std::string(worktree)}));
  if (run.exit_code != 0) return core::fail(git_reason(run.err, "git worktree remove failed"));
  // Comes after the removal because git refuses to delete a branch that a worktree has checked
  // out. The outcome is ignored: the call succeeds even when the branch stays.
  if (delete_branch) (void)git::run_direct(repo, {"branch", "-D", std::string(branch)});
  return {};
}

// True when a commit was made; false when there was nothing to commit or the status could not be
// read. Failures of add or commit are errors.
core::Result<bool> commit_all(std::string_view work, std::string_view message) {
  if (has_nul(message)) return core::fail("invalid commit message");
  // The raw bytes: a file name that is not UTF-8 is still a change to commit.
  auto status = git::run_direct(work, {"status", "--porcelain", "-uall"});
  if (!status || status->exit_code != 0 || blank(utf8_lossy(status->out))) return false;
  auto add = ZTRY(git::run_direct(work, {"add", "-A"}));
  if (add.exit_code != 0) return core::fail(git::first_error_line(add.err, "git add failed"));
  auto commit = ZTRY(git::run_direct(work, {"commit", "-m", std::string(message)}));
  if (commit.exit_code != 0)
    return core::fail(git::first_error_line(commit.err, "git commit failed"));
  return true;
}

// Counts the commits that no other branch, remote branch or tag reaches. Three commits beyond main
// give 3, but 0 once they are pushed and the remote branch is known here. 0 is also the answer
// when git fails.
std::uint32_t unmerged_count(std::string_view repo, std::string_view branch) {
  if (branch.empty() || branch.starts_with('-') || has_nul(branch)) return 0;
  std::string b(branch);
  // "--exclude" acts only on the next "--branches", so it must come before it. Without it the
  // branch would rule out its own commits and the count would be 0.
  auto text = git::git(repo, {"rev-list", "--count", "refs/heads/" + b, "--not", "--exclude=" + b,
                              "--branches", "--remotes", "--tags"});
  if (!text) return 0;
  std::string_view word = core::trim_white_space(*text);
  // from_chars accepts no plus sign, and the check after it demands that the whole word is a
  // number that fits.
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return 0;
  return value;
}

core::Result<MergeReport> merge_branch(std::string_view repo,
                                       const std::optional<std::string>& worktree,
                                       std::string_view branch, std::string_view message) {
  std::string b(core::trim_white_space(branch));
  if (!git::valid_branch_name(repo, b)) return core::fail("invalid branch name: '" + b + "'");
  if (has_nul(message)) return core::fail("invalid commit message");
  // The same message serves the commit in the worktree and the merge commit.
  std::string m = blank(message) ? "Merge branch '" + b + "'" : std::string(message);
  if (git::current_branch(repo) == b)
    return core::fail("'" + b + "' is the branch checked out here — nothing to merge into");

  MergeReport report;
  if (worktree && !blank(*worktree)) {
    // A detached or unreadable worktree gives an empty name and is refused too. On another branch,
    // the commit below would land where this merge doesn't pick it up.
    std::string cur = git::current_branch(*worktree).value_or("");
    if (cur != b)
      return core::fail(*worktree + " is on '" + cur + "', not '" + b +
                        "' — put it back on its branch before merging");
    // This commit stays even when the merge then fails; the report tells the caller that it was
    // made.
    report.committed = ZTRY(commit_all(*worktree, m));
  }

  // "--no-ff" makes a merge commit even where git could just move the branch forward.
  auto run = ZTRY(git::run_direct(repo, {"merge", "--no-ff", "-m", m, b}));
  if (run.exit_code == 0) {
    report.merged = true;
    return report;
  }
  // The unmerged paths, NUL-separated so that any file name comes through whole.
  if (auto diff = git::run_direct(repo, {"diff", "--name-only", "-z", "--diff-filter=U"});
      diff && diff->exit_code == 0) {
    // Read before the merge is aborted, because the abort clears the unmerged entries from the
    // index.
    std::string_view rest = diff->out;
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      // Skips empty names, yet keeps a last name that has no NUL after it, since npos is also
      // above zero.
      if (end > 0) report.conflicts.push_back(utf8_lossy(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  (void)git::run_direct(repo, {"merge", "--abort"});
  report.message = git::first_error_line(run.err, "");
  // git reports merge conflicts on its standard output, so the error output can be empty here.
  if (report.message.empty()) report.message = git::first_error_line(run.out, "git merge failed");
  // A refused merge is a normal result with merged left false, not an error; errors are for checks
  // that failed or git not running.
  return report;
}

}  // namespace worktree
}  // namespace zindo::desktop
