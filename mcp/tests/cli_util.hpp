// Runs the real zindo-mcp program with a chosen environment and standard input, and
// collects its output and exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"

namespace zindo::mcp::testing {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment of a run: the test's own PATH plus exactly the given variables (a value
// of nullopt leaves the variable out).
using Env = std::map<std::string, std::optional<std::string>>;

inline Run run_mcp(const std::vector<std::string>& args, const Env& env,
                   const std::string& input = "") {
  zindo::testing::TempDir dir;
  auto in_path = dir.path() / "in", out_path = dir.path() / "out", err_path = dir.path() / "err";
  zindo::testing::write_file(in_path, input);
  std::vector<std::string> envs;
  if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
  // Every command may open a graph handle, which warms the embedder: never let it reach the
  // real model hub, and keep its expected warning out of the outputs that tests compare.
  // A test that looks at the embedder sets these itself.
  Env full = env;
  full.try_emplace("ZINDO_EMBED_HUB", "http://127.0.0.1:1");
  full.try_emplace("ZINDO_LOG", "warn,zindo_kg::embed=error");
  for (const auto& [k, v] : full)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<std::string> argv = {ZINDO_MCP_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Run r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = zindo::testing::read_file(out_path);
  r.err = zindo::testing::read_file(err_path);
  return r;
}

}  // namespace zindo::mcp::testing
