// Test fixtures for the embedder: the tiny generated encoder and a fresh data folder holding
// its files for the process's embedder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/tests/support/test_support.hpp"
#include "kg/embed.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg::testing {

inline const std::filesystem::path kTestData =
    std::filesystem::path(__FILE__).parent_path() / "data";

struct ModelFiles {
  std::string model;
  std::string tokenizer = zindo::testing::read_file(kTestData / "tokenizer.json");
};

// The tiny encoder over the fixture vocabulary, generated once per process and size.
inline ModelFiles tiny_model(int dim, bool token_types) {
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::string> made;
  static zindo::testing::TempDir dir;
  std::lock_guard lock(mu);
  auto key = std::make_pair(dim, token_types);
  if (!made.count(key)) {
    auto out = dir.path() / ("tiny-" + std::to_string(dim) + (token_types ? "-tt" : "") + ".onnx");
    // Debian's interpreter: it is the one that sees python3-onnx and python3-numpy.
    std::string cmd = "/usr/bin/python3 '" + (kTestData / "make_tiny_model.py").string() + "' '" +
                      (kTestData / "tokenizer.json").string() + "' '" + out.string() + "' --dim " +
                      std::to_string(dim) + (token_types ? " --token-types" : "");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    made[key] = zindo::testing::read_file(out);
  }
  return ModelFiles{.model = made[key]};
}

inline std::string log_text(LogCapture& logs) {
  std::string s;
  for (const auto& l : logs.lines()) s += l + "\n";
  return s;
}

// A fresh Idle embedder whose data folder is a temporary one, holding the given model files
// (or none, so that the first use downloads them).
class EmbedderHome {
 public:
  explicit EmbedderHome(std::optional<ModelFiles> files = std::nullopt) {
    if (files) {
      auto folder = dir.path() / "embed-models" / embed::kModelFolder;
      zindo::testing::write_file(folder / "model.onnx", files->model);
      zindo::testing::write_file(folder / "tokenizer.json", files->tokenizer);
    }
    embed::testing::reset(dir.path());
  }
  // The embedder is left switched off: idle, it would warm up for the next graph handle any
  // later test opens, and fetch its model into the real home's data folder.
  ~EmbedderHome() {
    embed::testing::reset();
    embed::disable();
  }

  zindo::testing::TempDir dir;
  LogCapture logs;
};

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zindo::kg::testing
