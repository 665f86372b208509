/*
 * Finds the one data folder a process uses, moving an older folder to the new name on the way.
 * resolve_dir tries a plain rename, then a checked copy under a temporary name, and falls back to
 * the old folder if both fail; after a successful move rename_db renames the database files
 * inside. Errors are collected in Resolved instead of being returned. shared_data_dir_outcome runs
 * this behind a once_flag and keeps the result in a static Cell for later callers.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace zindo::core::paths {
namespace {

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows symbolic links
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // status readable, following links
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Error fs_error(const std::error_code& ec) {
  return Error(ec.message());
}

// The temporary copy folder: a sibling of the target named after it plus ".migrating".
fs::path migrating_path(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = ".zindo";
  return target.parent_path() / (name + ".migrating");
}

std::string pair_text(const DirStats& s) {
  return fmt::format("({}, {})", s.files, s.bytes);
}

// Copies legacy into the temporary folder, checks the totals, and moves the copy to the
// target. The error text is what the Failed message quotes as the copy error.
Result<> copy_verified(const fs::path& legacy, const fs::path& target, const MoveOps& ops) {
  const fs::path tmp = migrating_path(target);
  ZTRY(ops.copy_tree(legacy, tmp));
  DirStats source = ZTRY(dir_stats(legacy));
  DirStats copy = ZTRY(dir_stats(tmp));
  if (source != copy)
    return fail(fmt::format("copy verification failed: {} in the source, {} in the copy",
                            pair_text(source), pair_text(copy)));
  // The temporary folder is a sibling of the target, so this rename can work where the one from
  // the legacy folder failed, and the target appears only once the copy is complete.
  if (auto ec = ops.rename(tmp, target)) return fail(fs_error(ec));
  return {};
}

struct Cell {
  std::once_flag once;
  Resolved value;
  std::atomic<bool> ready{false};
};

Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

MoveOps MoveOps::real() {
  MoveOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.copy_tree = [](const fs::path& from, const fs::path& to) {
    return paths::copy_tree(from, to);
  };
  return ops;
}

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !is_valid_utf8(h)) return "/tmp";
  return h;
}

std::string login_shell() {
  if (const char* s = std::getenv("SHELL"); s && *s && is_valid_utf8(s)) return s;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An entry too large for the buffer makes getpwuid_r return an error, while a user without an
  // entry gives 0 with found left null, hence both tests.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell && is_valid_utf8(found->pw_shell))
    return found->pw_shell;
  return "/bin/sh";
}

fs::path db_path_in(const fs::path& folder) {
  if (path_exists(folder / kDbFile)) return folder / kDbFile;
  if (path_exists(folder / kLegacyDbFile)) return folder / kLegacyDbFile;
  return folder / kDbFile;
}

Result<> rename_db(const fs::path& folder) {
  if (path_exists(folder / kDbFile) || !path_exists(folder / kLegacyDbFile)) return {};
  std::vector<std::pair<fs::path, fs::path>> plan;
  // SQLite looks for its -wal and -shm files under the database's own name, so they must move with
  // it. Companions that do not exist are left out of the plan.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = folder / (std::string(kLegacyDbFile) + suffix);
    if (path_exists(from)) plan.emplace_back(from, folder / (std::string(kDbFile) + suffix));
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    std::error_code ec;
    fs::rename(plan[i].first, plan[i].second, ec);
    if (ec) {
      // j is lowered before use, so only finished renames are undone, last first: a failure at i =
      // 2 undoes 1, then 0. Undo errors are ignored; the caller gets the error that stopped the
      // move.
      for (size_t j = i; j-- > 0;) {
        std::error_code undo;
        fs::rename(plan[j].second, plan[j].first, undo);
      }
      return fail(fs_error(ec));
    }
  }
  return {};
}

Result<> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(fs_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fs_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fs_error(ec));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return fail(fs_error(ec));
    if (fs::is_directory(st)) {
      ZTRY(copy_tree(from, to));
    } else if (fs::is_symlink(st)) {
      fs::path link = fs::read_symlink(from, ec);
      if (ec) return fail(fs_error(ec));
      fs::create_symlink(link, to, ec);
      if (ec) return fail(fs_error(ec));
    } else {
      // An existing destination file is an error with copy_options::none, so resolve_dir has to
      // clear the temporary folder before copying.
      fs::copy_file(from, to, fs::copy_options::none, ec);  // contents and permission bits
      if (ec) return fail(fs_error(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // without this test a partial copy would pass as complete.
  if (ec) return fail(fs_error(ec));
  return {};
}

// A folder with a 10-byte file, a symbolic link and an empty subfolder gives files 2 and bytes 10.
// Links are not followed, so a link to a folder above cannot cause endless recursion.
Result<DirStats> dir_stats(const fs::path& folder) {
  DirStats total;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fs_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fs_error(ec));
    fs::file_status st = fs::symlink_status(it->path(), ec);
    if (ec) return fail(fs_error(ec));
    if (fs::is_directory(st)) {
      DirStats sub = ZTRY(dir_stats(it->path()));
      total.files += sub.files;
      total.bytes += sub.bytes;
    } else if (fs::is_symlink(st)) {
      total.files += 1;
    } else {
      // Only regular files have a size of their own; a pipe or socket counts as empty.
      uintmax_t size = fs::is_regular_file(st) ? fs::file_size(it->path(), ec) : 0;
      if (ec) return fail(fs_error(ec));
      total.files += 1;
      total.bytes += size;
    }
  }
  if (ec) return fail(fs_error(ec));
  return total;
}

Resolved resolve_dir(const fs::path& legacy, const fs::path& target, const MoveOps& ops) {
  Resolved r;
  r.dir = target;
  r.migration = Migration::not_needed();
  // An existing target wins and the legacy folder is not looked at. The database is still checked,
  // since an earlier run may have moved the folder but failed to rename the files.
  if (dir_exists(target)) {
    if (auto renamed = rename_db(target); !renamed) r.db_rename_error = renamed.error().message;
    return r;
  }
  if (!dir_exists(legacy)) return r;

  if (auto rename_ec = ops.rename(legacy, target); !rename_ec) {
    if (!dir_exists(target) && dir_exists(legacy)) {
      r.dir = legacy;
      r.migration = Migration::failed("rename reported success but neither directory looks right");
      return r;
    }
    r.migration = Migration::moved();
  } else {
    const fs::path tmp = migrating_path(target);
    remove_tree_quietly(tmp);  // a leftover of an interrupted earlier attempt
    if (auto copied = copy_verified(legacy, target, ops); !copied) {
      remove_tree_quietly(tmp);
      // The old folder stays in use with its database name unchanged; db_path_in finds the file
      // under either name.
      r.dir = legacy;
      r.migration = Migration::failed(fmt::format("rename failed ({}); copy failed ({})",
                                                  rename_ec.message(), copied.error().message));
      return r;
    }
    // The legacy folder stays in place after a copy; later runs find the target first and ignore
    // it.
    r.migration = Migration::copied();
  }
  if (auto renamed = rename_db(target); !renamed) r.db_rename_error = renamed.error().message;
  return r;
}

Resolved resolve_in_home(const fs::path& home, const MoveOps& ops) {
  return resolve_dir(home / ".kestomar", home / ".zindo", ops);
}

const Resolved& shared_data_dir_outcome() {
  Cell& c = cell();
  std::call_once(c.once, [&] {
    c.value = resolve_in_home(home_dir());
    // Stored after the value is complete, so the acquire load in resolved_shared_data_dir that
    // reads true also sees the whole value, without entering call_once and waiting there.
    c.ready.store(true, std::memory_order_release);
  });
  return c.value;
}

fs::path shared_data_dir() {
  return shared_data_dir_outcome().dir;
}

std::optional<fs::path> resolved_shared_data_dir() {
  Cell& c = cell();
  if (!c.ready.load(std::memory_order_acquire)) return std::nullopt;
  return c.value.dir;
}

}  // namespace zindo::core::paths
