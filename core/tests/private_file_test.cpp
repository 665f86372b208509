/*
 * Tests reading, atomically replacing and locking owner-only files, using real files in a
 * temporary directory. Test files are planted with a chosen mode through private_file; the tests
 * then check the returned error text as well as what is left on disk: content, mode bits and the
 * number of directory entries. Counting entries is how a leftover temporary file is noticed. The
 * tests share no state, but the ownership cases need the right to change a file's owner.
 */
#include "core/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"

namespace zindo::core {
namespace {

namespace fs = std::filesystem;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::write_file;

// Sets the mode with chmod after writing, because a mode given at creation would be narrowed by
// the umask; 0640 or 0644 is then exact.
fs::path private_file(const TempDir& dir, const std::string& name, const std::string& text,
                      mode_t mode = 0600) {
  fs::path p = dir.path() / name;
  write_file(p, text);
  ::chmod(p.c_str(), mode);
  return p;
}

// Masks off the file type bits so the result compares directly with a permission literal: 0100600
// for a regular file becomes 0600. The setuid, setgid and sticky bits stay in, so a stray one
// fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReadPrivateFile, SizeCapIsInclusive) {
  TempDir dir;
  // 8192 bytes is the largest size accepted and 8193 the smallest refused, so the pair pins the
  // boundary exactly.
  auto at_cap = private_file(dir, "at", std::string(8192, 'a'));
  auto over = private_file(dir, "over", std::string(8193, 'a'));
  auto huge = private_file(dir, "huge", std::string(1 << 20, 'a'));
  // A multi-byte character cut by the cap still reads as too large, not as bad UTF-8.
  auto split = private_file(dir, "split", std::string(8192, 'a') + "\xc3\xa9");

  auto ok = read_private_file(at_cap);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 8192u);
  for (const auto& p : {over, huge, split}) {
    auto r = read_private_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "secret file is too large") << p;
  }
}

TEST(ReadPrivateFile, RefusesWhatIsNotAnOwnerOnlyRegularFile) {
  TempDir dir;
  auto target = private_file(dir, "good", "token\n");
  auto link = dir.path() / "link";
  fs::create_symlink(target, link);
  auto group_readable = private_file(dir, "g", "x", 0640);
  auto other_owner = private_file(dir, "o", "x", 0600);
  // Giving a file away needs privilege, so the test stops here for an ordinary user. A privileged
  // reader can open the file anyway, which means the refusal has to come from an explicit owner
  // check and not from a failed open.
  ASSERT_EQ(::chown(other_owner.c_str(), 65534, 65534), 0);
  auto other_owner_wide = private_file(dir, "ow", "x", 0644);
  ASSERT_EQ(::chown(other_owner_wide.c_str(), 65534, 65534), 0);
  auto fifo = dir.path() / "fifo";
  // Nothing ever writes to this FIFO. A plain blocking open for reading would hang here, so the
  // case also shows that the reader refuses it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The byte 0xff can't occur anywhere in valid UTF-8. The file passes the type, mode, owner and
  // size checks, so only the decoding can refuse it.
  auto bad_utf8 = private_file(dir, "bad", "\xff\xfe");

  struct Case {
    fs::path path;
    std::string message;  // empty: an operating-system error
  };
  for (const auto& c : std::vector<Case>{
           {dir.path(), "secret must be a regular file"},
           {fifo, "secret must be a regular file"},
           {group_readable, "secret must have owner-only permissions"},
           {other_owner, "secret must belong to the current user"},
           // The permission check comes before the owner check.
           {other_owner_wide, "secret must have owner-only permissions"},
           {bad_utf8, "stream did not contain valid UTF-8"},
           {link, ""},
           {dir.path() / "missing", ""},
       }) {
    auto r = read_private_file(c.path);
    ASSERT_FALSE(r) << c.path;
    if (c.message.empty())
      EXPECT_FALSE(r.error().message.empty()) << c.path;
    else
      EXPECT_EQ(r.error().message, c.message) << c.path;
  }
  // The link's own target reads fine, so the link case above failed because of the link and not
  // the file behind it. The trailing newline is returned untrimmed.
  EXPECT_EQ(read_private_file(target).value(), "token\n");
}

TEST(AtomicPrivateWrite, ReplacesWithOwnerOnlyFileAndCreatesParents) {
  TempDir dir;
  // Starts at 0644 so that the 0600 check below shows the old file's mode isn't carried over.
  auto wide = private_file(dir, "setting", "old", 0644);
  ASSERT_TRUE(atomic_private_write(wide, "new"));
  EXPECT_EQ(read_file(wide), "new");
  EXPECT_EQ(mode_of(wide), 0600u);

  // Neither "a" nor "a/b" exists yet; the write has to create both.
  auto deep = dir.path() / "a" / "b" / "c.txt";
  ASSERT_TRUE(atomic_private_write(deep, "deep"));
  EXPECT_EQ(read_private_file(deep).value(), "deep");

  // Nothing but the targets is left in the folders.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    names.push_back(fs::relative(e.path(), dir.path()).string());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "setting"}));
}

TEST(AtomicFile, StreamsUnderATemporaryNameUntilCommitted) {
  TempDir dir;
  auto target = private_file(dir, "export", "old");
  {
    // Two writers of one target never share a temporary file; an uncommitted one goes.
    auto a = AtomicFile::create(target).value();
    auto b = AtomicFile::create(target).value();
    EXPECT_NE(a.temp_path(), b.temp_path());
    ASSERT_TRUE(a.write("half"));
    EXPECT_EQ(read_file(target), "old");
    ASSERT_TRUE(b.write("new"));
    // Commits while the other writer is still open with "half" written; the target must take only
    // this writer's bytes.
    ASSERT_TRUE(b.commit());
    EXPECT_EQ(read_file(target), "new");
  }
  // The single entry is "export": one temporary file was renamed onto it, the other removed when
  // its writer was destroyed uncommitted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A fixed temporary name, kept after a failure for inspection, gets the mode asked for
  // even where an older file of that name was wider.
  auto partial = private_file(dir, "export.partial", "stale", 0644);
  {
    // The writer is destroyed without commit, but keep_partial leaves its file. Reading "cut"
    // shows the stale content was discarded, not appended to.
    auto f = AtomicFile::create(target, {.temp = partial, .keep_partial = true}).value();
    ASSERT_TRUE(f.write("cut"));
  }
  EXPECT_EQ(read_file(partial), "cut");
  EXPECT_EQ(mode_of(partial), 0600u);
  EXPECT_EQ(read_file(target), "new");

  auto shared = AtomicFile::create(dir.path() / "model.bin", {.mode = 0644}).value();
  ASSERT_TRUE(shared.commit());
  EXPECT_EQ(mode_of(dir.path() / "model.bin"), 0644u);

  // Unlike atomic_private_write, create does not make missing parent folders.
  auto missing = AtomicFile::create(dir.path() / "no" / "such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(AtomicPrivateWrite, FailuresLeaveTargetAndNoTemporaryBehind) {
  auto root = atomic_private_write("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "setting has no parent directory");

  // The target is a non-empty folder: the rename fails, the folder and its content stay.
  TempDir dir;
  auto target = dir.path() / "occupied";
  write_file(target / "inside", "keep");
  auto r = atomic_private_write(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(target / "inside"), "keep");
  // The one entry is the folder itself, so the temporary file was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A folder another program can write (an agent's home): a link planted at the target or at
// any folder on the way is refused and what it points at stays untouched.
TEST(AtomicWriteBelow, RefusesEveryLinkBelowTheFolderAndNeverWritesThroughIt) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path secret = dir.path() / "secret";
  fs::create_directories(home);
  fs::create_directories(secret);
  write_file(secret / "config", "Host *\n");
  // The link is planted at `link` and leads to `points_at`; `target` is the path then written.
  // With "a folder higher up", following home/.c would create x/settings.json inside the secret
  // folder.
  struct Case {
    const char* name;
    fs::path link, points_at, target;
  };
  const Case cases[] = {
      {"the file", home / ".a" / "settings.json", secret / "config", home / ".a" / "settings.json"},
      {"its folder", home / ".b", secret, home / ".b" / "config"},
      {"a folder higher up", home / ".c", secret, home / ".c" / "x" / "settings.json"},
      {"a dangling link", home / ".d" / "new.json", secret / "absent", home / ".d" / "new.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.points_at, c.link);
    auto done = atomic_write_below(home, c.target, "{}");
    ASSERT_FALSE(done);
    // The error names the link that was met, which is not always the target: for home/.b/config it
    // is home/.b.
    EXPECT_EQ(done.error().message, link_refused(c.link));
    // Replacing the link by a rename would also spare the file behind it, but the link must be
    // left in place and the write refused.
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
  EXPECT_EQ(read_file(secret / "config"), "Host *\n");
  // Still only "config": no "x" folder or temporary file was created through a link.
  EXPECT_EQ(std::distance(fs::directory_iterator(secret), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(secret / "absent"));
}

TEST(AtomicWriteBelow, CreatesFoldersOwnerOnlyAndKeepsAnExistingFilesMode) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path file = home / ".agent" / "hooks" / "doc.json";
  ASSERT_TRUE(atomic_write_below(home, file, "one", 0755));
  EXPECT_EQ(read_file(file), "one");
  EXPECT_EQ(mode_of(file), 0755u);
  EXPECT_EQ(mode_of(home / ".agent"), 0700u);
  ::chmod(file.c_str(), 0644);
  // No mode is passed this time, and the file keeps the 0644 just set instead of going back to
  // 0755 or a default.
  ASSERT_TRUE(atomic_write_below(home, file, "two"));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
  EXPECT_FALSE(atomic_write_below(home / "sub", file, "x")) << "a target outside is refused";
}

TEST(PrivateFileLock, SecondHolderFailsAtOnceUntilFirstIsDropped) {
  TempDir dir;
  auto path = dir.path() / "operation.lock";
  write_file(path, "keep");
  {
    auto first = private_file_lock(path);
    ASSERT_TRUE(first) << first.error().message;
    // Classic fcntl record locks don't conflict within one process, so they alone would let this
    // second call succeed.
    auto second = private_file_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "another graph operation is running; wait for it to finish and retry");

    // Another process is excluded as well.
    pid_t child = ::fork();
    // Exit status 0 means the lock was refused, 1 that the child got it. _exit keeps the child
    // from running on into the rest of the test and the parent's cleanup of the directory.
    if (child == 0) _exit(private_file_lock(path) ? 1 : 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED comes first so that a child killed by a signal isn't taken for a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The first holder went out of scope with the block above, which released the lock.
  EXPECT_TRUE(private_file_lock(path));
  EXPECT_EQ(read_file(path), "keep");  // an existing file is not truncated

  auto fresh = dir.path() / "new.lock";
  ASSERT_TRUE(private_file_lock(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
}

}  // namespace
}  // namespace zindo::core
