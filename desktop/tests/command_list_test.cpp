// The front end's typed client (frontend/src/ipc/client.ts) and the command table are one
// list: every command the table serves has its client function, sending exactly the
// argument keys the command's body reads. Both sides are read from the sources, so a new
// command needs no edit here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/tests/support/test_support.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
using Keys = std::set<std::string>;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

// The text between the bracket at `open` and its partner.
std::string bracketed(const std::string& s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
    if (c == '}' || c == ')' || c == ']' || (c == '>' && s[i - 1] != '=')) --depth;
    if (depth == 0) return s.substr(open + 1, i - open - 1);
  }
  return {};
}

// Command name to the keys of its argument object, from the client's
// `export const f = (args: { key: T, other?: U }) => invoke<R>("name", args);` lines.
std::map<std::string, Keys> client_commands() {
  std::string ts = zindo::testing::read_file(kRoot / "frontend/src/ipc/client.ts");
  std::map<std::string, Keys> out;
  std::regex fn(R"(export const \w+ =\s*\()");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), fn); it != std::sregex_iterator();
       ++it) {
    size_t params = static_cast<size_t>(it->position() + it->length()) - 1;
    std::string list = bracketed(ts, params);
    size_t after = params + list.size() + 2;
    std::smatch name;
    std::string rest = ts.substr(after, ts.find(';', after) - after);
    if (!std::regex_search(rest, name, std::regex(R"re(invoke<[^(]*>\(\s*["'](\w+)["'])re")))
      continue;
    Keys keys;
    if (size_t brace = list.find('{'); brace != std::string::npos) {
      std::string fields = bracketed(list, brace);
      // Top-level "key: T" or "key?: T" entries, split at commas outside brackets.
      int depth = 0;
      bool in_type = false;
      std::string word;
      for (size_t i = 0; i < fields.size(); ++i) {
        char c = fields[i];
        if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
        if (c == '}' || c == ')' || c == ']' || (c == '>' && fields[i - 1] != '=')) --depth;
        if (depth != 0) continue;
        if (c == ',') {
          in_type = false;
        } else if (!in_type && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
          word += c;
        } else if (!in_type && (c == ':' || c == '?')) {
          keys.insert(word);
          word.clear();
          in_type = true;
        }
      }
    }
    out[name[1]] = keys;
  }
  return out;
}

// Every function that takes the call, by name: the command bodies (`Reply name(Call& c) {`
// or its asynchronous form) and the helpers that read arguments for them
// (`Result<T> name(const Call& c, …) {`), each up to the closing brace at the start of a line.
std::map<std::string, std::string> call_functions() {
  std::map<std::string, std::string> out;
  std::regex head(R"(\n[\w:<>, ]+ (\w+)\((?:const )?Call&[^)]*\) \{\n)");
  for (const auto& entry : fs::directory_iterator(kRoot / "desktop")) {
    if (entry.path().extension() != ".cpp") continue;
    std::string src = zindo::testing::read_file(entry.path());
    for (auto it = std::sregex_iterator(src.begin(), src.end(), head); it != std::sregex_iterator();
         ++it) {
      size_t begin = static_cast<size_t>(it->position() + it->length());
      out[(*it)[1]] = src.substr(begin, src.find("\n}\n", begin) - begin);
    }
  }
  return out;
}

// The keys a body reads: `arg<T>("key")` or `lookup(c.request, "key")`, keys it hands to a helper
// as `(c, "a", "b", …`, and the keys of the helpers it hands the call to.
Keys body_keys(const std::string& body, const std::map<std::string, std::string>& functions,
               int depth = 0) {
  Keys keys;
  std::regex direct(R"re((?:arg<[^;]*?>\(|lookup\(c\.request, )"(\w+)"\))re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), direct);
       it != std::sregex_iterator(); ++it)
    keys.insert((*it)[1]);
  std::regex handed(R"re(\(c((?:, "\w+")+)[,)])re");
  std::regex literal(R"re("(\w+)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), handed);
       it != std::sregex_iterator(); ++it) {
    std::string list = (*it)[1];
    for (auto l = std::sregex_iterator(list.begin(), list.end(), literal);
         l != std::sregex_iterator(); ++l)
      keys.insert((*l)[1]);
  }
  std::regex helper(R"re((\w+)\(c[,)])re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), helper);
       it != std::sregex_iterator() && depth < 4; ++it) {
    auto f = functions.find((*it)[1]);
    if (f == functions.end()) continue;
    keys.merge(body_keys(f->second, functions, depth + 1));
  }
  return keys;
}

TEST(CommandList, EveryServedCommandHasItsClientFunctionWithTheSameKeys) {
  auto client = client_commands();
  ASSERT_GT(client.size(), 10u) << "the client's functions were not found";
  auto bodies = call_functions();
  // Which body serves which command, as the table's rows name them.
  std::string table = zindo::testing::read_file(kRoot / "desktop/commands.cpp");
  std::map<std::string, std::string> body_of;
  std::regex row(R"re(\{"(\w+)", Kind::\w+,[^}]*?bodies::(\w+))re");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it)
    body_of[(*it)[1]] = (*it)[2];

  for (const auto& command : command_table()) {
    std::string name(command.name);
    SCOPED_TRACE(name);
    auto in_client = client.find(name);
    ASSERT_NE(in_client, client.end()) << "no client function sends " << name;
    auto body = body_of.find(name);
    ASSERT_NE(body, body_of.end()) << "no table row names the body of " << name;
    auto source = bodies.find(body->second);
    ASSERT_NE(source, bodies.end()) << "the body " << body->second << " was not found";
    EXPECT_EQ(in_client->second, body_keys(source->second, bodies));
  }
}

TEST(CommandList, ClientKeysAreReadWithTheirTypesSkipped) {
  // The reader itself, on the shapes the client uses.
  auto client = client_commands();
  EXPECT_EQ(client.at("create_worktree"),
            (Keys{"repoPath", "branch", "baseDir", "baseRef", "existing", "carry"}));
  EXPECT_EQ(client.at("cwd"), Keys{});
  EXPECT_EQ(client.at("graph_recall"), (Keys{"workspaceId", "days", "kgUrl"}));  // "=" ends a line
}

TEST(CommandList, BodyKeysFollowTheHelpersThatTakeTheCall) {
  std::map<std::string, std::string> helpers = {
      {"id_arg", R"(  return c.arg<std::string>("paneId");)"},
      {"both", R"(  auto a = id_arg(c);
  auto b = c.arg<std::optional<int>>("rows");)"},
  };
  EXPECT_EQ(body_keys(R"(  auto a = both(c);
  auto raw = args_detail::lookup(c.request, "config");
  return with_two(c, "workPath", "base", &f);)",
                      helpers),
            (Keys{"paneId", "rows", "config", "workPath", "base"}));
}

}  // namespace
}  // namespace zindo::desktop
