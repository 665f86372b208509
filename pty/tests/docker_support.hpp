// The stand-in docker program for tests (tests/data/docker): a state folder that plays the
// daemon's answers and records every call, put first on PATH for the fixture's lifetime.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty::testing {

namespace fs = std::filesystem;

class FakeDocker {
 public:
  FakeDocker()
      : state_var_("FAKE_DOCKER_DIR", dir_.path().string()),
        path_var_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "containers");
    fs::copy_file(fs::path(__FILE__).parent_path() / "data" / "docker", program());
    ::chmod(program().c_str(), 0755);
  }

  fs::path program() const { return dir_.path() / "bin" / "docker"; }
  const fs::path& dir() const { return dir_.path(); }

  // Makes `verb` (see the stand-in's header) exit with `code`.
  void answer(const std::string& verb, int code) const {
    zindo::testing::write_file(dir_.path() / (verb + ".rc"), std::to_string(code));
  }
  void flag(const std::string& name) const { zindo::testing::write_file(dir_.path() / name, ""); }

  struct Container {
    std::string id;
    std::string name;
    std::vector<std::string> labels;
    std::vector<std::string> networks;
    bool running = true;
    std::optional<std::string> owner;  // the owner-pid label's value
  };
  void add(const Container& c) const {
    fs::path d = dir_.path() / "containers" / c.id;
    fs::create_directories(d);
    zindo::testing::write_file(d / "name", c.name + "\n");
    std::string labels, networks;
    for (const auto& l : c.labels) labels += l + "\n";
    for (const auto& n : c.networks) networks += n + "\n";
    zindo::testing::write_file(d / "labels", labels);
    zindo::testing::write_file(d / "networks", networks);
    if (c.running) zindo::testing::write_file(d / "running", "");
    if (c.owner) zindo::testing::write_file(d / "owner", *c.owner + "\n");
  }
  bool exists(const std::string& id) const { return fs::exists(dir_.path() / "containers" / id); }

  // Every call so far, each as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.path() / "calls");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::size_t start = 0, end;
      while ((end = line.find('\037', start)) != std::string::npos) {
        args.push_back(line.substr(start, end - start));
        start = end + 1;
      }
      out.push_back(std::move(args));
    }
    return out;
  }
  // The calls whose first arguments are `prefix`.
  std::vector<std::vector<std::string>> calls_of(const std::vector<std::string>& prefix) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin()))
        out.push_back(c);
    return out;
  }

 private:
  zindo::testing::TempDir dir_;
  EnvVar state_var_;
  EnvVar path_var_;
};

}  // namespace zindo::pty::testing
