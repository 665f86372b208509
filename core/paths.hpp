// Where the shared data directory lives. It is `.zindo` in the home directory; the first
// resolution in a process moves a legacy `.kestomar` folder there (one rename, else a
// verified copy) and renames `kestomar.db` and its companions to `zindo.db`. The answer is
// decided once per process and never fails: every problem becomes part of the outcome,
// which the caller logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace zindo::core::paths {

namespace fs = std::filesystem;

inline constexpr const char* kDbFile = "zindo.db";
inline constexpr const char* kLegacyDbFile = "kestomar.db";

// The outcome of moving the legacy folder.
struct Migration {
  enum class Kind { NotNeeded, Moved, Copied, Failed };
  Kind kind = Kind::NotNeeded;
  std::string message;  // only for Failed: why neither the rename nor the copy worked

  static Migration not_needed() { return {Kind::NotNeeded, {}}; }
  static Migration moved() { return {Kind::Moved, {}}; }
  static Migration copied() { return {Kind::Copied, {}}; }
  static Migration failed(std::string why) { return {Kind::Failed, std::move(why)}; }
};

struct Resolved {
  fs::path dir;                                // the directory the process uses from now on
  std::optional<std::string> db_rename_error;  // renaming kestomar.db inside `dir` failed
  Migration migration;
};

// The shared data directory; resolves on first use from any thread. Never creates it when
// there was nothing to move.
fs::path shared_data_dir();
// The stored outcome of the one resolution (resolving on first use).
const Resolved& shared_data_dir_outcome();
// The shared data directory if this process has resolved it already; never resolves.
std::optional<fs::path> resolved_shared_data_dir();

// $HOME unchanged (even when empty); "/tmp" when unset or not valid UTF-8.
fs::path home_dir();

// The user's login shell: $SHELL when set to a non-empty UTF-8 path, else the shell the
// password database names for this user, else /bin/sh.
std::string login_shell();

// The workspace database in `folder`: zindo.db if present, else kestomar.db if present,
// else the new zindo.db. Moves nothing.
fs::path db_path_in(const fs::path& folder);

// The steps of the resolution, for the start-up code and tests.

// File-system operations the move goes through; tests replace them to make a step fail.
struct MoveOps {
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  std::function<Result<>(const fs::path& from, const fs::path& to)> copy_tree;
  static MoveOps real();
};

struct DirStats {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const DirStats&) const = default;
};

// The whole resolution for a given home folder (what the once-cell runs).
Resolved resolve_in_home(const fs::path& home, const MoveOps& ops = MoveOps::real());
Resolved resolve_dir(const fs::path& legacy, const fs::path& target,
                     const MoveOps& ops = MoveOps::real());
// Renames kestomar.db (and -wal, -shm) to zindo.db in `folder`, undoing on failure.
Result<> rename_db(const fs::path& folder);
// Copies a tree; symbolic links are recreated with the same target text.
Result<> copy_tree(const fs::path& source, const fs::path& destination);
// Files (links count as size 0) and bytes under `folder`; directories are not counted.
Result<DirStats> dir_stats(const fs::path& folder);

}  // namespace zindo::core::paths
