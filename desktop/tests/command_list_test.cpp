// The command declarations (desktop/commands.json, and shell/commands.json for the shell's own
// commands) against what is built from them: the tables the dispatchers serve, the argument
// decoding every command runs before its body, and the front end's generated clients.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "desktop/tests/test_app.hpp"
#include "shell/command_args.hpp"

namespace zindo::desktop {
namespace {

using core::Json;

Json declaration() {
  return Json::parse(zindo::testing::read_file(ZINDO_COMMANDS_JSON))["commands"];
}

std::vector<std::string> declared_keys(const Json& command) {
  std::vector<std::string> keys;
  for (const auto& a : command["args"]) keys.push_back(a["key"]);
  return keys;
}

bool required(const Json& arg) {
  return !arg.value("optional", false) && !arg.contains("default");
}

TEST(CommandList, TheTableServesExactlyTheDeclaredCommands) {
  const Json commands = declaration();
  ASSERT_GT(commands.size(), 100u);
  EXPECT_EQ(command_table().size(), commands.size());
  const std::map<std::string, std::pair<Kind, bool>> runs = {{"inline", {Kind::Inline, false}},
                                                             {"sync", {Kind::Sync, false}},
                                                             {"blocking", {Kind::Async, true}},
                                                             {"task", {Kind::Async, false}},
                                                             {"fast", {Kind::Fast, false}}};
  for (const auto& c : commands) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr);
    auto [kind, blocking] = runs.at(c["runs"]);
    EXPECT_EQ(row->kind, kind);
    EXPECT_EQ(row->blocking, blocking);
    const bool plain = row->kind == Kind::Inline || row->kind == Kind::Sync;
    EXPECT_EQ(!plain, row->async != nullptr);
    EXPECT_EQ(plain, row->sync != nullptr);
    EXPECT_EQ(row->kind == Kind::Fast, row->fast != nullptr);
    EXPECT_EQ(std::vector<std::string>(row->keys.begin(), row->keys.end()), declared_keys(c));
  }
}

// The keys of a TypeScript object type's fields, "key: T, other?: U | null", at its top level.
std::vector<std::string> field_keys(const std::string& fields) {
  std::vector<std::string> keys;
  int depth = 0;
  bool in_type = false;
  std::string word;
  for (char ch : fields) {
    if (ch == '{' || ch == '(' || ch == '[' || ch == '<') ++depth;
    if (ch == '}' || ch == ')' || ch == ']' || ch == '>') --depth;
    if (depth != 0) continue;
    if (ch == ',') {
      in_type = false;
    } else if (!in_type && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) {
      word += ch;
    } else if (!in_type && (ch == ':' || ch == '?')) {
      keys.push_back(word);
      word.clear();
      in_type = true;
    }
  }
  return keys;
}

// Command name to its argument fields, from a generated client's
// `export const f = (args: { key: T, other?: U | null }) => invoke<R>("name", args);` lines
// (`(args: { … } = {})` where every argument is optional).
std::map<std::string, std::string> client_fields(const char* file) {
  std::string ts = zindo::testing::read_file(file);
  std::map<std::string, std::string> out;
  std::regex line(
      R"re(export const \w+ = \((?:args: \{ (.*) \}(?: = \{\})?)?\) => invoke<.*>\("([^"]+)"(, args)?\);)re");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), line); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ(!(*it)[1].matched, !(*it)[3].matched) << (*it)[2];
    out[(*it)[2]] = (*it)[1];
  }
  return out;
}

// Each declared command has one client function, sending exactly its declared keys (inside
// the object under "argsIn", "options: { … }", where the command declares one).
void expect_client_sends_declared_keys(const char* client_file, const Json& commands) {
  auto client = client_fields(client_file);
  EXPECT_EQ(client.size(), commands.size());
  for (const auto& c : commands) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto it = client.find(c["name"]);
    ASSERT_NE(it, client.end()) << "no client function";
    std::string fields = it->second;
    if (c.contains("argsIn")) {
      const std::string outer = c["argsIn"].get<std::string>() + ": { ";
      ASSERT_TRUE(fields.starts_with(outer) && fields.ends_with(" }")) << fields;
      fields = fields.substr(outer.size(), fields.size() - outer.size() - 2);
    }
    EXPECT_EQ(field_keys(fields), declared_keys(c));
  }
}

TEST(CommandList, TheClientSendsEachCommandItsDeclaredKeys) {
  expect_client_sends_declared_keys(ZINDO_IPC_CLIENT, declaration());
}

// A value of each declared type that decodes.
Json valid(const std::string& type) {
  static const std::map<std::string, Json> values = {{"string", "x"},
                                                     {"path", "/nonexistent/zindo"},
                                                     {"bool", false},
                                                     {"u16", 1},
                                                     {"u32", 1},
                                                     {"u64", 1},
                                                     {"i64", 1},
                                                     {"bytes", Json::array()},
                                                     {"string[]", Json::array()},
                                                     {"path[]", Json::array()},
                                                     {"i64[]", Json::array()},
                                                     {"string_map", Json::object()},
                                                     {"image_pair[]", Json::array()},
                                                     {"channel", "__CHANNEL__:1"},
                                                     {"json", Json::object()}};
  return values.at(type);
}

// Every command refuses a missing required argument, naming the first one, before its body
// runs; and every path argument, required or optional, alone or in a list, refuses a NUL.
TEST(CommandList, DecodingRefusesMissingArgumentsAndNulInEveryPath) {
  zindo::testing::TestApp t;
  int paths = 0;
  for (const auto& c : declaration()) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const Json& args = c["args"];
    for (const auto& a : args) {
      if (!required(a)) continue;
      auto answer = t.run(name, Json::object());
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      const std::string key = a["key"];
      EXPECT_EQ(answer->body, "invalid args `" + key + "` for command `" + name + "`: command " +
                                  name + " missing required key " + key);
      break;
    }
    for (const auto& a : args) {
      const std::string type = a["type"];
      if (type != "path" && type != "path[]") continue;
      ++paths;
      Json given = Json::object();
      for (const auto& other : args) given[other["key"]] = valid(other["type"]);
      const std::string key = a["key"];
      given[key] = std::string("/tmp/.bashrc\0.json", 18);
      if (type == "path[]") given[key] = Json::array({"ok", given[key]});
      auto answer = t.run(name, given);
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->body, "invalid args `" + key + "` for command `" + name +
                                  "`: invalid value: string \"/tmp/.bashrc\\0.json\", expected a "
                                  "string without NUL characters");
    }
  }
  EXPECT_GT(paths, 20);
}

// ---- the shell's own commands ----

Json shell_declaration() {
  return Json::parse(zindo::testing::read_file(ZINDO_SHELL_COMMANDS_JSON))["commands"];
}

TEST(ShellCommandList, TheTableServesExactlyTheDeclaredCommands) {
  const Json commands = shell_declaration();
  ASSERT_GT(commands.size(), 30u);
  EXPECT_EQ(shell::shell_command_table().size(), commands.size());
  for (const auto& c : commands) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const shell::ShellCommandRow* row = shell::find_shell_command(name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->runs, c["runs"] == "ui" ? shell::Runs::Ui : shell::Runs::Desktop);
    EXPECT_EQ(std::vector<std::string>(row->keys.begin(), row->keys.end()), declared_keys(c));
    EXPECT_EQ(row->args_in, c.value("argsIn", ""));
    // No shell command shares a name with one of the program's own.
    EXPECT_EQ(find_command(name), nullptr);
  }
}

// The commands the shell hands over are the desktop dispatcher's, and only those: a
// dispatcher that does not take one would leave the page with "not found".
TEST(ShellCommandList, TheDesktopTakesExactlyTheCommandsHandedToIt) {
  shell::HeadlessShell headless;
  Runtime runtime{1, 1};
  App starting{headless, runtime, nullptr};
  for (const auto& c : shell_declaration()) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    std::optional<shell::Answer> got;
    shell::Request r;
    r.cmd = name;
    r.caller = {"main", "zindo://localhost"};
    r.respond = shell::Responder([&](shell::Answer a) { got = std::move(a); });
    bool taken = dispatch_command(starting, r);
    EXPECT_EQ(taken, c["runs"] == "desktop");
    if (taken) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, "zindo is still starting; try again in a moment");
    }
  }
}

TEST(ShellCommandList, TheClientSendsEachCommandItsDeclaredKeys) {
  expect_client_sends_declared_keys(ZINDO_SHELL_CLIENT, shell_declaration());
}

}  // namespace
}  // namespace zindo::desktop
