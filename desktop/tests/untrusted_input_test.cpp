// Input the page or a test sends that the desktop must refuse cleanly: requests that are not
// requests, nesting past the JSON reader's cap, and NUL characters in text that would become
// a path. Driven through the test driver, which reads requests as the window's bridge does.
#include <gtest/gtest.h>

#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = DesktopDriver::Json;

class UntrustedInput : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  DesktopDriver driver{data.path()};
};

TEST_F(UntrustedInput, MalformedRequestsAreAnsweredAndTheDriverGoesOn) {
  driver.send(R"({"id":101,"cmd":5})");
  driver.send(R"({"id":102,"args":{}})");
  driver.send(R"({"id":103,"cmd":null,"window":7,"raw_b64":false})");
  for (long id : {101, 102, 103})
    EXPECT_EQ(driver.answer(id), (Json{{"id", id}, {"err", "malformed IPC message"}}));

  // A line nested past the cap is no JSON object at all; nothing breaks.
  const std::string deep = R"({"id":104,"cmd":"cwd","args":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  driver.send(deep);
  auto refused = driver.wait_for([](const Json& j) { return j.contains("driver_error"); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::string((*refused)["driver_error"]).starts_with("not a JSON object")) << *refused;
  EXPECT_TRUE(driver.call("cwd").contains("ok"));
  EXPECT_EQ(driver.wait_exit(), 0);
}

TEST_F(UntrustedInput, TextThatBecomesAPathMayNotHoldANul) {
  const std::string path = data.path().string() + std::string("\0/elsewhere", 11);
  const std::string found = "string \"" + data.path().string() + "\\0/elsewhere\"";
  struct Case {
    const char* cmd;
    const char* key;
  } cases[] = {{"current_branch", "repoPath"},
               {"git_overview", "repoPath"},
               {"git_diff_against", "workPath"},
               {"has_claude_session", "cwd"}};
  for (const auto& c : cases) {
    Json args = {{c.key, path}, {"base", "main"}};
    EXPECT_EQ(driver.call(c.cmd, args)["err"],
              std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                  "`: invalid value: " + found + ", expected a string without NUL characters")
        << c.cmd;
  }
}

}  // namespace
}  // namespace zindo::testing
