/*
 * Tests how the data folder in the home directory is found, and how an older .kestomar folder and
 * its database files become .zindo. Resolving first tries a rename, then a copy that is checked
 * before it takes the final name, and goes on using the old folder if both fail. The tests run in
 * temporary homes and swap single operations in MoveOps to bring about failures a normal disk
 * would not give. The shared data folder is resolved once per process, so its test depends on the
 * order of its calls.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/tests/support/test_support.hpp"

namespace zindo::core::paths {
namespace {

using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::TempHome;
using zindo::testing::write_file;

// A rename that fails the way a move across file systems does, then behaves normally.
MoveOps failing_first_rename() {
  MoveOps ops = MoveOps::real();
  auto real = ops.rename;
  // The counter is shared by pointer, because copying the operations copies the lambda, and the
  // copies must go on counting together.
  auto calls = std::make_shared<int>(0);
  ops.rename = [real, calls](const fs::path& from, const fs::path& to) {
    // Only the first call fails, so the rename that later puts the finished copy in place can
    // succeed.
    if ((*calls)++ == 0) return std::make_error_code(std::errc::cross_device_link);
    return real(from, to);
  };
  return ops;
}

TEST(HomeDir, UnsetOrNotUtf8MeansTmp) {
  TempHome home;
  EXPECT_EQ(home_dir(), home.path());
  setenv("HOME", "", 1);
  // An empty HOME is still a set one and is taken as it stands; only an unset or non-UTF-8 value
  // turns into /tmp.
  EXPECT_EQ(home_dir(), fs::path(""));
  setenv("HOME", "/home/\xff\xfe", 1);
  EXPECT_EQ(home_dir(), fs::path("/tmp"));
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), fs::path("/tmp"));
  EXPECT_EQ(resolve_in_home(home_dir()).dir, fs::path("/tmp/.zindo"));
}

// SHELL wins when usable; otherwise the password database's shell, never the macOS default.
TEST(LoginShell, ShellThenPasswordDatabaseThenSh) {
  const char* was = std::getenv("SHELL");
  // Copied at once, since the pointer from getenv may no longer hold after the setenv calls below.
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("SHELL", "/bin/bash", 1);
  EXPECT_EQ(login_shell(), "/bin/bash");
  passwd* pw = ::getpwuid(::geteuid());
  // Works out the expected answer from the entry of the effective user, with /bin/sh for a missing
  // entry or an empty shell field.
  std::string listed = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  for (const char* bad : {"", "/bin/\xff"}) {
    setenv("SHELL", bad, 1);
    EXPECT_EQ(login_shell(), listed) << bad;
  }
  unsetenv("SHELL");
  EXPECT_EQ(login_shell(), listed);
  // If SHELL was not set before, the unsetenv above has already restored that.
  if (saved) setenv("SHELL", saved->c_str(), 1);
}

TEST(Resolve, NothingThereGivesZindoWithoutCreatingIt) {
  TempHome home;
  Resolved r = resolve_in_home(home_dir());
  EXPECT_EQ(r.dir, home.path() / ".zindo");
  EXPECT_EQ(r.migration.kind, Migration::Kind::NotNeeded);
  EXPECT_FALSE(r.db_rename_error);
  // Resolving only names the folder; creating it is left to the caller.
  EXPECT_FALSE(fs::exists(home.path() / ".zindo"));
}

TEST(Resolve, BothPresentUsesZindoAndLeavesLegacyAlone) {
  TempHome home;
  write_file(home.path() / ".zindo/zindo.db", "new");
  write_file(home.path() / ".kestomar/kestomar.db", "old");
  Resolved r = resolve_in_home(home.path());
  EXPECT_EQ(r.dir, home.path() / ".zindo");
  EXPECT_EQ(r.migration.kind, Migration::Kind::NotNeeded);
  EXPECT_EQ(read_file(home.path() / ".kestomar/kestomar.db"), "old");
}

TEST(Resolve, LegacyFolderMovesByRenameAndDatabaseFilesAreRenamed) {
  TempHome home;
  write_file(home.path() / ".kestomar/kestomar.db", "main");
  write_file(home.path() / ".kestomar/kestomar.db-wal", "wal");
  write_file(home.path() / ".kestomar/notes/a.txt", "a");
  Resolved r = resolve_in_home(home.path());
  EXPECT_EQ(r.migration.kind, Migration::Kind::Moved);
  EXPECT_EQ(r.dir, home.path() / ".zindo");
  EXPECT_FALSE(r.db_rename_error);
  EXPECT_FALSE(fs::exists(home.path() / ".kestomar"));
  EXPECT_EQ(read_file(r.dir / "zindo.db"), "main");
  EXPECT_EQ(read_file(r.dir / "zindo.db-wal"), "wal");
  // The old folder had no -shm file; a missing companion is neither an error nor created.
  EXPECT_FALSE(fs::exists(r.dir / "zindo.db-shm"));
  EXPECT_FALSE(fs::exists(r.dir / "kestomar.db"));
  EXPECT_EQ(read_file(r.dir / "notes/a.txt"), "a");
}

TEST(Resolve, FailedRenameFallsBackToVerifiedCopy) {
  TempHome home;
  const fs::path legacy = home.path() / ".kestomar";
  write_file(legacy / "kestomar.db", "main");
  write_file(legacy / "deep/er/file.bin", std::string(1000, 'x'));
  // One relative link that resolves and one that leads nowhere: both must arrive as links with
  // their targets unchanged, so the copy may not follow them.
  fs::create_symlink("deep/er/file.bin", legacy / "link");
  fs::create_symlink("/nowhere/at/all", legacy / "dangling");
  // Read and write for the owner alone; the copy must not open the database to other users.
  fs::permissions(legacy / "kestomar.db", fs::perms::owner_read | fs::perms::owner_write);
  // A leftover of an interrupted attempt must not end up in the result.
  write_file(home.path() / ".zindo.migrating/stale.txt", "stale");

  Resolved r = resolve_in_home(home.path(), failing_first_rename());
  ASSERT_EQ(r.migration.kind, Migration::Kind::Copied) << r.migration.message;
  EXPECT_EQ(r.dir, home.path() / ".zindo");
  // After a copy the old folder stays where it was, with its files under their old names.
  EXPECT_TRUE(fs::is_directory(legacy));
  EXPECT_EQ(read_file(legacy / "kestomar.db"), "main");
  EXPECT_EQ(read_file(r.dir / "zindo.db"), "main");
  EXPECT_EQ(fs::status(r.dir / "zindo.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(r.dir / "deep/er/file.bin"), std::string(1000, 'x'));
  EXPECT_EQ(fs::read_symlink(r.dir / "link"), fs::path("deep/er/file.bin"));
  EXPECT_EQ(fs::read_symlink(r.dir / "dangling"), fs::path("/nowhere/at/all"));
  EXPECT_FALSE(fs::exists(r.dir / "stale.txt"));
  // The copy is built under this name and renamed once verified, so nothing of it may remain.
  EXPECT_FALSE(fs::exists(home.path() / ".zindo.migrating"));
}

TEST(Resolve, CopyWhoseTotalsDifferFailsAndRemovesTheCopy) {
  TempHome home;
  const fs::path legacy = home.path() / ".kestomar";
  write_file(legacy / "kestomar.db", "12345678");
  fs::create_symlink("kestomar.db", legacy / "link");
  MoveOps ops = failing_first_rename();
  // The database grows while it is being copied.
  ops.copy_tree = [](const fs::path& from, const fs::path& to) -> Result<> {
    // Copies first and appends afterwards, so the copy holds 8 bytes while the source has grown to
    // 10.
    auto r = copy_tree(from, to);
    std::ofstream(from / "kestomar.db", std::ios::app) << "90";
    return r;
  };
  Resolved r = resolve_in_home(home.path(), ops);
  ASSERT_EQ(r.migration.kind, Migration::Kind::Failed);
  // The pairs are entries and bytes. The database and the link make 2 entries on both sides, and
  // the link adds no bytes, which leaves 10 against 8.
  EXPECT_EQ(r.migration.message,
            "rename failed (Invalid cross-device link); copy failed (copy verification failed: "
            "(2, 10) in the source, (2, 8) in the copy)");
  EXPECT_EQ(r.dir, legacy);
  EXPECT_FALSE(r.db_rename_error);
  EXPECT_FALSE(fs::exists(home.path() / ".zindo.migrating"));
  EXPECT_FALSE(fs::exists(home.path() / ".zindo"));
  EXPECT_TRUE(fs::exists(legacy / "kestomar.db"));  // the legacy folder is used as it is
}

TEST(Resolve, TargetThatIsNoFolderFailsBothWaysAndLeavesNoCopy) {
  TempHome home;
  write_file(home.path() / ".kestomar/kestomar.db", "main");
  // A folder cannot be renamed over something that is not a folder, so both the direct move and
  // the move of the finished copy meet the same error.
  fs::create_symlink("/nowhere", home.path() / ".zindo");  // neither rename can replace it
  Resolved r = resolve_in_home(home.path());
  ASSERT_EQ(r.migration.kind, Migration::Kind::Failed);
  EXPECT_EQ(r.migration.message, "rename failed (Not a directory); copy failed (Not a directory)");
  EXPECT_EQ(r.dir, home.path() / ".kestomar");
  EXPECT_FALSE(fs::exists(home.path() / ".zindo.migrating"));
  EXPECT_EQ(read_file(home.path() / ".kestomar/kestomar.db"), "main");
}

TEST(Resolve, RenameThatClaimsSuccessButMovedNothingFails) {
  TempHome home;
  fs::create_directories(home.path() / ".kestomar");
  MoveOps ops = MoveOps::real();
  // Reports success without touching the disk, so the failure can be noticed only by looking at
  // the folders afterwards.
  ops.rename = [](const fs::path&, const fs::path&) { return std::error_code(); };
  Resolved r = resolve_in_home(home.path(), ops);
  EXPECT_EQ(r.migration.kind, Migration::Kind::Failed);
  EXPECT_EQ(r.migration.message, "rename reported success but neither directory looks right");
  EXPECT_EQ(r.dir, home.path() / ".kestomar");
}

TEST(RenameDb, MovesCompanionsAndLeavesExistingCurrentFileAlone) {
  TempDir d;
  write_file(d.path() / "zindo.db", "new");
  write_file(d.path() / "kestomar.db", "old");
  // A current database already there is no error: the call succeeds and leaves both files as they
  // are.
  ASSERT_TRUE(rename_db(d.path()));
  EXPECT_EQ(read_file(d.path() / "zindo.db"), "new");
  EXPECT_EQ(read_file(d.path() / "kestomar.db"), "old");
  EXPECT_EQ(db_path_in(d.path()), d.path() / "zindo.db");

  TempDir e;
  write_file(e.path() / "kestomar.db", "m");
  write_file(e.path() / "kestomar.db-shm", "s");
  ASSERT_TRUE(rename_db(e.path()));
  EXPECT_EQ(read_file(e.path() / "zindo.db"), "m");
  EXPECT_EQ(read_file(e.path() / "zindo.db-shm"), "s");
}

TEST(RenameDb, FailureUndoesEarlierRenamesAndTheLegacyFileStaysInUse) {
  TempHome home;
  const fs::path dir = home.path() / ".zindo";
  write_file(dir / "kestomar.db", "m");
  write_file(dir / "kestomar.db-wal", "w");
  // The current folder already exists, so no migration is needed, yet the database files inside it
  // are still due for renaming.
  write_file(dir / "zindo.db-wal/occupied", "x");  // a non-empty folder blocks the -wal rename
  Resolved r = resolve_in_home(home.path());
  EXPECT_EQ(r.migration.kind, Migration::Kind::NotNeeded);
  ASSERT_TRUE(r.db_rename_error);
  EXPECT_FALSE(r.db_rename_error->empty());
  // Whatever was renamed before the failure must be put back. SQLite finds the -wal file by the
  // database's name, so a half-renamed pair would lose the changes still held in the log.
  EXPECT_EQ(read_file(dir / "kestomar.db"), "m");
  EXPECT_EQ(read_file(dir / "kestomar.db-wal"), "w");
  EXPECT_FALSE(fs::exists(dir / "zindo.db"));
  // With the rename undone, callers must be sent to the old name, or they would start an empty
  // database beside the real one.
  EXPECT_EQ(db_path_in(dir), dir / "kestomar.db");
}

TEST(DbPathIn, PrefersCurrentThenLegacyThenNew) {
  TempDir d;
  // With neither file there, the answer is the name a new database should get.
  EXPECT_EQ(db_path_in(d.path()), d.path() / "zindo.db");
  write_file(d.path() / "kestomar.db", "");
  EXPECT_EQ(db_path_in(d.path()), d.path() / "kestomar.db");
  write_file(d.path() / "zindo.db", "");
  EXPECT_EQ(db_path_in(d.path()), d.path() / "zindo.db");
}

TEST(DirStats, CountsFilesAndLinksButNotFolders) {
  TempDir d;
  write_file(d.path() / "a", "123");
  write_file(d.path() / "sub/b", "4567");
  fs::create_directories(d.path() / "empty");
  // Seen from sub/ the target "a" does not exist, so the link can be counted only if it is not
  // followed.
  fs::create_symlink("a", d.path() / "sub/l");
  auto s = dir_stats(d.path());
  ASSERT_TRUE(s);
  // Three entries, a, sub/b and sub/l, and 3 + 4 bytes; the folders sub and empty do not count.
  EXPECT_EQ(*s, (DirStats{3, 7}));
  // A missing folder is an error rather than a count of zero, so it cannot pass for an empty one.
  EXPECT_FALSE(dir_stats(d.path() / "missing"));
}

// The only test in this binary that touches the process-wide cell.
TEST(SharedDataDir, ResolvesOnceAndKeepsItsAnswer) {
  TempHome home;
  fs::create_directories(home.path() / ".kestomar");
  // Must come before the first shared_data_dir call: asking for the resolved folder does not
  // itself resolve it.
  EXPECT_FALSE(resolved_shared_data_dir());
  fs::path first = shared_data_dir();
  EXPECT_EQ(first, home.path() / ".zindo");
  EXPECT_EQ(shared_data_dir_outcome().migration.kind, Migration::Kind::Moved);
  ASSERT_TRUE(resolved_shared_data_dir());
  EXPECT_EQ(*resolved_shared_data_dir(), first);
  // HOME now names another folder, but the stored answer must not follow it.
  TempHome other;
  EXPECT_EQ(shared_data_dir(), first);
  // Both calls refer to the one stored outcome, not to a fresh copy.
  EXPECT_EQ(&shared_data_dir_outcome(), &shared_data_dir_outcome());
}

}  // namespace
}  // namespace zindo::core::paths
