// The shared data directory is resolved once per process, so the voice tests share one
// temporary HOME and each test starts from an empty data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.hpp"
#include "core/tests/support/test_support.hpp"

namespace zindo::testing {

inline const std::filesystem::path& voice_home() {
  // Destroyed when the process exits, which removes it: ctest runs every test in a process of
  // its own, so one left behind per process would pile up.
  static TempHome home;
  return home.path();
}

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    voice_home();
    data = core::paths::shared_data_dir();
    std::filesystem::remove_all(data);
  }
  std::filesystem::path data;
};

}  // namespace zindo::testing
