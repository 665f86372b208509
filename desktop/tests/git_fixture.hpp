// The git tests' fixture: a temporary HOME with a git configuration of its own, scratch
// repositories and a local bare origin.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/tests/support/test_support.hpp"

namespace zindo::desktop {

namespace fs = std::filesystem;
using zindo::testing::read_file;
using zindo::testing::write_file;

// Every test gets its own HOME and a global git configuration of its own, so nothing on the
// machine (user name, default branch, credential helpers) changes what git does.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path config = home_.path() / "gitconfig";
    write_file(config,
               "[user]\n\tname = Tess Ter\n\temail = tess@example.com\n"
               "[init]\n\tdefaultBranch = main\n"
               "[advice]\n\tdetachedHead = false\n"
               "[protocol \"file\"]\n\tallow = always\n");
    setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "Tess Ter", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
      setenv(v, "tess@example.com", 1);
  }

  // Runs a bash script in `dir`; the test fails when it fails. Answers its standard output.
  std::string sh(const fs::path& dir, const std::string& script) {
    std::string cmd = "cd '" + dir.string() + "' && { " + script + "\n} 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }

  // A repository with one commit of a.txt on main.
  fs::path repo(const std::string& name = "repo") {
    fs::path dir = tmp_.path() / name;
    fs::create_directories(dir);
    sh(dir, "git init -q && echo one > a.txt && git add a.txt && git commit -qm first");
    return dir;
  }

  // A bare "origin" with a clone of it that has pushed main.
  std::pair<fs::path, fs::path> origin_and_clone() {
    fs::path origin = tmp_.path() / "origin.git";
    sh(tmp_.path(), "git init -q --bare origin.git");
    fs::path seed = repo("seed");
    sh(seed, "git remote add origin '" + origin.string() + "' && git push -q origin main");
    sh(tmp_.path(), "git clone -q '" + origin.string() + "' clone");
    return {origin, tmp_.path() / "clone"};
  }

  const fs::path& tmp() const { return tmp_.path(); }
  const fs::path& home() const { return home_.path(); }

 private:
  zindo::testing::TempHome home_;
  zindo::testing::TempDir tmp_;
};

}  // namespace zindo::desktop
