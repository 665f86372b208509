// The overview and the repository map on a large repository (50,000 files, 5,000 commits,
// two linked worktrees and some local changes), against the plain git commands they run,
// started directly with their output thrown away; and the untracked part of the working diff
// for 3,000 untracked files in one run over a throwaway index, against one run per file; and
// the creation of a worktree on the large repository with untracked files carried over,
// against `git worktree add` alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/tests/support/test_support.hpp"
#include "desktop/git.hpp"
#include "desktop/worktree.hpp"

namespace {

namespace fs = std::filesystem;

void shell(const std::string& script) {
  if (std::system(script.c_str()) != 0) throw std::runtime_error("setup failed: " + script);
}

// Builds the repository once per benchmark run, with git fast-import for speed.
struct LargeRepo {
  zindo::testing::TempDir tmp;
  fs::path dir;

  LargeRepo() {
    fs::path config = tmp.path() / "gitconfig";
    std::ofstream(config) << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                          << "[init]\n\tdefaultBranch = main\n";
    setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    dir = tmp.path() / "repo";
    fs::path stream = tmp.path() / "import";
    {
      std::ofstream out(stream);
      constexpr int kFiles = 50000, kCommits = 5000;
      out << "commit refs/heads/main\nmark :1\ncommitter Bench <b@example.com> 1700000000 +0000\n"
          << "data 4\nroot\n";
      for (int f = 0; f < kFiles; ++f) {
        std::string body = "file " + std::to_string(f) + "\n";
        out << "M 644 inline d" << f % 100 << "/f" << f << ".txt\ndata " << body.size() << "\n"
            << body << "\n";
      }
      for (int c = 2; c <= kCommits; ++c) {
        std::string body = "change " + std::to_string(c) + "\n";
        std::string msg = "commit " + std::to_string(c);
        out << "commit refs/heads/main\nmark :" << c << "\ncommitter Bench <b@example.com> "
            << 1700000000 + c << " +0000\ndata " << msg.size() << "\n"
            << msg << "\nfrom :" << c - 1 << "\nM 644 inline d" << c % 100 << "/f" << c
            << ".txt\ndata " << body.size() << "\n"
            << body << "\n";
        if (c % 500 == 0) out << "reset refs/tags/v" << c << "\nfrom :" << c << "\n\n";
      }
    }
    std::string d = "'" + dir.string() + "'";
    shell("git init -q " + d + " && git -C " + d + " fast-import --quiet < '" + stream.string() +
          "' && git -C " + d + " reset -q --hard main && git -C " + d +
          " worktree add -q ../wt1 -b wt1 main~10 && git -C " + d +
          " worktree add -q ../wt2 -b wt2 main~20 && cd " + d +
          " && for i in $(seq 1 200); do echo x >> d1/f$((i*100+1)).txt; done && "
          "mkdir -p new && for i in $(seq 1 100); do echo n > new/u$i; done && "
          "git update-index -q --refresh");
  }
};

LargeRepo& large_repo() {
  static auto repo = std::make_unique<LargeRepo>();
  return *repo;
}

// Starts git with the arguments and waits for it, output to /dev/null.
void plain_git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  zindo::core::process::Options options;
  options.out = zindo::core::process::Stream::Null;
  options.err = zindo::core::process::Stream::Null;
  (void)zindo::core::process::run(args, options);
}

void BM_GitOverview(benchmark::State& state) {
  std::string dir = large_repo().dir.string();
  for (auto _ : state) {
    auto o = zindo::desktop::git::overview(dir);
    benchmark::DoNotOptimize(o);
    if (o.commits.size() != 120 || o.changes.size() != 300) state.SkipWithError("wrong overview");
  }
}
BENCHMARK(BM_GitOverview)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainOverviewCommands(benchmark::State& state) {
  std::string dir = large_repo().dir.string();
  for (auto _ : state) {
    plain_git(dir, {"rev-parse", "--is-inside-work-tree"});
    plain_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    plain_git(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
    plain_git(dir, {"rev-list", "--left-right", "--count", "@{u}...HEAD"});
    plain_git(dir, {"status", "--porcelain=v1", "-uall"});
    plain_git(dir,
              {"log", "-n", "120", "--pretty=format:%H%x1f%h%x1f%P%x1f%D%x1f%s%x1f%an%x1f%cr"});
  }
}
BENCHMARK(BM_PlainOverviewCommands)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GitRepoMap(benchmark::State& state) {
  std::string dir = large_repo().dir.string();
  for (auto _ : state) {
    auto m = zindo::desktop::git::repo_map(dir);
    benchmark::DoNotOptimize(m);
    if (m.worktrees.size() != 3 || m.worktrees[0].dirty != 300) state.SkipWithError("wrong map");
  }
}
BENCHMARK(BM_GitRepoMap)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainRepoMapCommands(benchmark::State& state) {
  const LargeRepo& repo = large_repo();
  std::string dir = repo.dir.string();
  std::vector<std::string> worktrees = {dir, (repo.tmp.path() / "wt1").string(),
                                        (repo.tmp.path() / "wt2").string()};
  for (auto _ : state) {
    plain_git(dir, {"rev-parse", "--is-inside-work-tree"});
    plain_git(dir, {"worktree", "list", "--porcelain"});
    for (const auto& w : worktrees) {
      plain_git(w, {"status", "--porcelain=v1", "-uall"});
      plain_git(w, {"rev-list", "--left-right", "--count", "@{u}...HEAD"});
    }
    plain_git(dir, {"for-each-ref", "refs/heads", "--format=%(refname:short)\x1f%(worktreepath)"});
  }
}
BENCHMARK(BM_PlainRepoMapCommands)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Removes a worktree made by an iteration, with its branch, outside the timing.
void drop_worktree(benchmark::State& state, const std::string& repo, const std::string& path,
                   const std::string& branch) {
  state.PauseTiming();
  plain_git(repo, {"worktree", "remove", "--force", path});
  plain_git(repo, {"branch", "-D", branch});
  state.ResumeTiming();
}

// The carry list reaches the limit of 50 files in the repository's 100 untracked ones.
void BM_CreateWorktreeWithCarry(benchmark::State& state) {
  const LargeRepo& repo = large_repo();
  std::string dir = repo.dir.string();
  std::string root = (repo.tmp.path() / "created").string();
  for (auto _ : state) {
    auto path = zindo::desktop::worktree::create(dir, "bench/carry", root, "main", false);
    if (!path) {
      state.SkipWithError(path.error().message.c_str());
      break;
    }
    auto copied = zindo::desktop::worktree::carry_over_files(dir, *path, {".env", "new/*"});
    if (copied != 50) state.SkipWithError("wrong carry");
    drop_worktree(state, dir, *path, "bench/carry");
  }
}
BENCHMARK(BM_CreateWorktreeWithCarry)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PlainWorktreeAdd(benchmark::State& state) {
  const LargeRepo& repo = large_repo();
  std::string dir = repo.dir.string();
  std::string path = (repo.tmp.path() / "plain-add").string();
  for (auto _ : state) {
    plain_git(dir, {"worktree", "add", path, "-b", "bench/plain", "main"});
    drop_worktree(state, dir, path, "bench/plain");
  }
}
BENCHMARK(BM_PlainWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A small repository with 3,000 untracked files in 30 folders.
struct UntrackedRepo {
  zindo::testing::TempDir tmp;
  fs::path dir;

  UntrackedRepo() {
    fs::path config = tmp.path() / "gitconfig";
    std::ofstream(config) << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                          << "[init]\n\tdefaultBranch = main\n";
    setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    dir = tmp.path() / "untracked";
    std::string d = "'" + dir.string() + "'";
    shell("git init -q " + d + " && cd " + d +
          " && echo a > a && git add a && git commit -qm a && "
          "for i in $(seq 0 2999); do mkdir -p d$((i % 30)); "
          "printf 'line %s\\nmore\\n' $i > d$((i % 30))/u$i.txt; done");
  }
};

UntrackedRepo& untracked_repo() {
  static auto repo = std::make_unique<UntrackedRepo>();
  return *repo;
}

void BM_UntrackedOneRun(benchmark::State& state) {
  std::string dir = untracked_repo().dir.string();
  for (auto _ : state) {
    std::string text;
    zindo::desktop::git::append_untracked(dir, text);
    benchmark::DoNotOptimize(text);
    if (std::ranges::count(text, '\n') != 3000 * 8) state.SkipWithError("wrong diff");
  }
}
BENCHMARK(BM_UntrackedOneRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UntrackedPerFile(benchmark::State& state) {
  std::string dir = untracked_repo().dir.string();
  for (auto _ : state) {
    std::string text;
    zindo::desktop::git::append_untracked_per_file(dir, text);
    benchmark::DoNotOptimize(text);
    if (std::ranges::count(text, '\n') != 3000 * 8) state.SkipWithError("wrong diff");
  }
}
BENCHMARK(BM_UntrackedPerFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
