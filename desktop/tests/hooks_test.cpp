// The agents' lifecycle hooks and grounding groups in real settings files under a temporary
// home, with the hook commands run under sh and bash as the agents run them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tests/support/test_support.hpp"
#include "desktop/graph.hpp"
#include "desktop/hooks.hpp"
#include "desktop/hooks_ground.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::hooks {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Home {
  TempDir dir;
  Places places{dir.path(), dir.path() / ".zindo"};
  fs::path claude() const { return dir.path() / ".claude" / "settings.json"; }
  fs::path codex() const { return dir.path() / ".codex" / "hooks.json"; }
};

Json user_group(const std::string& command) {
  return Json{{"hooks", Json::array({Json{{"command", command}, {"type", "command"}}})},
              {"matcher", "Bash"}};
}

// Runs `command` the way an agent runs a hook: through `shell -c`, with the payload on
// standard input and the pane variables given.
core::process::Output run_hook(const std::string& shell, const std::string& command,
                               const fs::path& home,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::string& payload = "{}") {
  core::process::Options o;
  o.set_env = {{"HOME", home.string()}};
  o.unset_env = {"ZINDO_PANE_ID", "KESTOMAR_PANE_ID", "ZINDO_KG_URL", "KESTOMAR_KG_URL"};
  for (const auto& e : env) o.set_env.push_back(e);
  o.stdin_bytes = payload;
  auto out = core::process::run({shell, "-c", command}, o);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : core::process::Output{};
}

std::vector<Json> log_lines(const fs::path& log) {
  std::vector<Json> out;
  if (!fs::exists(log)) return out;
  std::string text = read_file(log);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    out.push_back(Json::parse(text.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(AgentHooks, CommandTextsHaveTheirFixedLengths) {
  EXPECT_EQ(hook_command("claude", "Stop").size(), 223u);
  EXPECT_EQ(hook_command("claude", "Notification").size(), 363u);
  EXPECT_TRUE(hook_command("codex", "Stop").ends_with("; true # zindo-managed-hook"));
}

TEST(AgentHooks, InstallMergesBesideTheUsersGroupsAndUninstallRestoresThem) {
  for (std::string agent : {"claude", "codex"}) {
    SCOPED_TRACE(agent);
    Home h;
    fs::path file = agent == "claude" ? h.claude() : h.codex();
    Json original = {
        {"model", "opus"},
        {"hooks",
         {{"Stop", Json::array({user_group("echo mine")})},
          {"PreToolUse", Json::array({user_group("echo pre")})},
          {"SessionStart",
           Json::array({Json{{"hooks", Json::array({Json{{"command", "old # kestomar-managed-hook"},
                                                         {"type", "command"}}})}}})}}}};
    write_file(file, original.dump());

    ASSERT_TRUE(install(h.places, agent));
    const std::string once = read_file(file);
    ASSERT_TRUE(install(h.places, agent));
    EXPECT_EQ(read_file(file), once) << "a second install changes nothing";

    Json root = Json::parse(once);
    EXPECT_EQ(root["model"], "opus");
    for (std::string_view event : events_of(agent)) {
      const Json& arr = root["hooks"][std::string(event)];
      ASSERT_FALSE(arr.empty());
      EXPECT_EQ(arr.back(),
                (Json{{"hooks", Json::array({Json{{"command", hook_command(agent, event)},
                                                  {"type", "command"}}})}}));
      int managed = 0;
      for (const auto& g : arr)
        managed += group_has_marker(g, kManagedMarker, kLegacyManagedMarker);
      EXPECT_EQ(managed, 1) << event;
    }
    EXPECT_EQ(root["hooks"]["Stop"][0], user_group("echo mine"));
    EXPECT_TRUE(status(h.places, agent));
    EXPECT_TRUE(commands_are_current(h.places, agent));

    ASSERT_TRUE(uninstall(h.places, agent));
    Json restored = original;
    restored["hooks"].erase("SessionStart");  // held only the legacy managed group
    EXPECT_EQ(Json::parse(read_file(file)), restored);
    EXPECT_FALSE(status(h.places, agent));
  }
}

// Codex 0.177 has no Notification event: a group under it never fires, and Codex counts it
// among the hooks to review. Its permission event is PermissionRequest.
TEST(AgentHooks, CodexGetsExactlyTheEventsItFires) {
  Home h;
  // An older install: the four Claude Code events, Notification among them.
  Json old = Json::object();
  for (std::string_view event : kEvents)
    event_array(old, event)
        .push_back(Json{{"hooks", Json::array({Json{{"command", hook_command("codex", event)},
                                                    {"type", "command"}}})}});
  event_array(old, "Notification").push_back(user_group("echo mine"));
  write_file(h.codex(), old.dump());
  ASSERT_TRUE(status(h.places, "codex"));
  EXPECT_FALSE(commands_are_current(h.places, "codex")) << "the stale group makes it outdated";

  refresh_installed(h.places);
  Json root = Json::parse(read_file(h.codex()));
  std::vector<std::string> managed;
  for (const auto& [event, groups] : root["hooks"].items())
    for (const auto& g : groups)
      if (group_has_marker(g, kManagedMarker, kLegacyManagedMarker)) managed.push_back(event);
  std::sort(managed.begin(), managed.end());
  EXPECT_EQ(managed, (std::vector<std::string>{"PermissionRequest", "SessionStart", "Stop",
                                               "UserPromptSubmit"}));
  EXPECT_EQ(root["hooks"]["Notification"], Json::array({user_group("echo mine")}));
  EXPECT_TRUE(commands_are_current(h.places, "codex"));
  // Claude Code keeps its Notification hook.
  ASSERT_TRUE(install(h.places, "claude"));
  Json claude = Json::parse(read_file(h.claude()));
  EXPECT_TRUE(claude["hooks"].contains("Notification"));
  EXPECT_FALSE(claude["hooks"].contains("PermissionRequest"));
}

// An agent can write its own settings folder: a link it planted there is refused by every
// writer of the desktop, and the file the link points at keeps its content.
TEST(AgentHooks, ALinkPlantedInTheAgentsSettingsIsRefusedNotFollowed) {
  Home h;
  const fs::path ssh = h.dir.path() / ".ssh" / "config";
  write_file(ssh, "Host *\n");
  fs::create_directories(h.claude().parent_path());
  fs::create_symlink(ssh, h.claude());
  auto installed = install(h.places, "claude");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            h.claude().string() + " is a symbolic link; zindo does not write through links");
  EXPECT_FALSE(enable_grounding(h.places, "/usr/bin/zindo-mcp", ""));
  EXPECT_FALSE(uninstall(h.places, "claude"));
  // A linked folder is refused as well: Codex's folder pointing at the ssh folder.
  fs::create_directory_symlink(ssh.parent_path(), h.dir.path() / ".codex");
  EXPECT_FALSE(install(h.places, "codex"));
  refresh_installed(h.places);
  EXPECT_EQ(read_file(ssh), "Host *\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(ssh.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(h.claude()));
}

// Codex 0.177.3's config.toml after "Hooks need review" → "Trust all and continue" over a
// hooks file holding zindo's four groups and, before them under UserPromptSubmit, one of the
// person's: one table per hook, keyed by file, event, group and hook.
std::string codex_trusted_config(const fs::path& hooks_file, const std::vector<std::string>& keys) {
  std::string out =
      "model = \"mock-1\"\n\n[projects.\"/srv/repo\"]\ntrust_level = \"trusted\"\n\n"
      "[hooks.state]\n";
  for (const auto& key : keys)
    out += "\n[hooks.state.\"" + hooks_file.string() + ":" + key +
           "\"]\ntrusted_hash = "
           "\"sha256:4afba6fb9aecb8f3ebaf04a0e33e89c07733ce3fff847ba8d612ba118fea9263\"\n";
  return out;
}

TEST(AgentHooks, CodexHooksAreTrustedOnlyOnceCodexHasTrustedEachOfThem) {
  Home h;
  const fs::path config = h.dir.path() / ".codex" / "config.toml";
  EXPECT_TRUE(trusted(h.places, "codex")) << "nothing installed, nothing to trust";
  write_file(
      h.codex(),
      Json{{"hooks", {{"UserPromptSubmit", Json::array({user_group("echo mine")})}}}}.dump());
  ASSERT_TRUE(install(h.places, "codex"));
  EXPECT_TRUE(status(h.places, "codex"));
  EXPECT_FALSE(trusted(h.places, "codex")) << "written, but Codex has no trust for them";

  const std::vector<std::string> all = {"session_start:0:0", "user_prompt_submit:0:0",
                                        "user_prompt_submit:1:0", "stop:0:0",
                                        "permission_request:0:0"};
  write_file(config, codex_trusted_config(h.codex(), all));
  EXPECT_TRUE(trusted(h.places, "codex"));
  // Only the person's group and three of zindo's: one still waits for review.
  write_file(config, codex_trusted_config(h.codex(), {"session_start:0:0", "user_prompt_submit:0:0",
                                                      "stop:0:0", "permission_request:0:0"}));
  EXPECT_FALSE(trusted(h.places, "codex"));
  // Grounding adds groups of its own, which need trust as well.
  write_file(config, codex_trusted_config(h.codex(), all));
  ASSERT_TRUE(install_ground_codex(h.places, "/usr/bin/zindo-mcp", ""));
  EXPECT_FALSE(trusted(h.places, "codex"));
  EXPECT_TRUE(trusted(h.places, "claude")) << "Claude Code asks no trust";
  EXPECT_EQ(codex_trust_key("/h/.codex/hooks.json", "PermissionRequest", 2, 0),
            "/h/.codex/hooks.json:permission_request:2:0");
}

// Codex's config after the person trusted every hook now in the hooks file. Codex's trust is
// a hash of the hook's event and content, wherever the hook sits; a stand-in hash does here.
void trust_every_hook(const Home& h) {
  auto root = core::parse_json(read_file(h.codex()));
  ASSERT_TRUE(root);
  std::string out = "[hooks.state]\n";
  for (const auto& [event, groups] : (*root)["hooks"].items())
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (std::size_t k = 0; k < groups[g]["hooks"].size(); ++k)
        out += "\n[hooks.state.\"" + codex_trust_key(h.codex(), event, g, k) +
               "\"]\ntrusted_hash = \"sha256:" +
               std::to_string(std::hash<std::string>{}(event + groups[g]["hooks"][k].dump())) +
               "\"\n";
  write_file(h.dir.path() / ".codex" / "config.toml", out);
}

TEST(AgentHooks, ACodexHookZindoChangedWaitsForTrustAgain) {
  // Codex keeps the old hook's trust in its config after zindo rewrites the hook (a new
  // program path here) and runs it only once the person has trusted the new one.
  Home h;
  ASSERT_TRUE(install(h.places, "codex"));
  ASSERT_TRUE(install_ground_codex(h.places, "/usr/bin/zindo-mcp", ""));
  trust_every_hook(h);
  EXPECT_TRUE(trusted(h.places, "codex"));

  // Installed again, zindo's groups first move behind the grounding ones, which Codex sees as
  // changed hooks, then come back to where they were trusted.
  ASSERT_TRUE(install(h.places, "codex"));
  EXPECT_FALSE(trusted(h.places, "codex"));
  ASSERT_TRUE(install_ground_codex(h.places, "/usr/bin/zindo-mcp", ""));
  EXPECT_TRUE(trusted(h.places, "codex"));

  ASSERT_TRUE(install_ground_codex(h.places, "/opt/zindo/zindo-mcp", ""));
  EXPECT_FALSE(trusted(h.places, "codex")) << "the trust Codex holds is for the old command";
  trust_every_hook(h);
  EXPECT_TRUE(trusted(h.places, "codex"));

  // Taking the grounding out moves no hook of zindo's: their trust stands.
  auto ground_off =
      remove_ground_groups(h.places, h.codex(), {"UserPromptSubmit", "SessionStart", "Stop"});
  ASSERT_TRUE(ground_off) << ground_off.error().message;
  EXPECT_TRUE(trusted(h.places, "codex"));
}

TEST(AgentHooks, FreshInstallCreatesTheFileWithOnlyTheHooks) {
  Home h;
  ASSERT_TRUE(install(h.places, "claude"));
  Json root = Json::parse(read_file(h.claude()));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root["hooks"].size(), 4u);
  // Pretty form: two-space indent, no final line feed.
  EXPECT_TRUE(read_file(h.claude()).starts_with("{\n  \"hooks\": {"));
  EXPECT_NE(read_file(h.claude()).back(), '\n');
}

TEST(AgentHooks, UninstallDropsEmptyEventsAndKeepsTheHooksObject) {
  Home h;
  write_file(h.claude(), R"({"hooks":{"Other":[]}})");
  ASSERT_TRUE(install(h.places, "claude"));
  ASSERT_TRUE(uninstall(h.places, "claude"));
  EXPECT_EQ(Json::parse(read_file(h.claude())), Json::parse(R"({"hooks":{}})"));
}

TEST(AgentHooks, AFileThatIsNotAJsonObjectIsNeverOverwritten) {
  for (std::string text : {"{\"hooks\": {,}", "[1, 2]", "// comment\n{}"}) {
    SCOPED_TRACE(text);
    Home h;
    write_file(h.claude(), text);
    auto installed = install(h.places, "claude");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("left untouched"), std::string::npos);
    EXPECT_FALSE(install_ground(h.places, "/bin/zindo-mcp", ""));
    EXPECT_EQ(read_file(h.claude()), text);
    EXPECT_FALSE(status(h.places, "claude"));
  }
  Home h;
  write_file(h.claude(), "{not json");
  auto removed = uninstall(h.places, "claude");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("line 1"), std::string::npos) << removed.error().message;
  EXPECT_EQ(read_file(h.claude()), "{not json");
}

TEST(AgentHooks, StatusLooksAtSessionStartOnly) {
  Home h;
  Json managed = {{"hooks", Json::array({Json{{"command", hook_command("claude", "Stop")},
                                              {"type", "command"}}})}};
  write_file(h.claude(), Json{{"hooks", {{"Stop", Json::array({managed})}}}}.dump());
  EXPECT_FALSE(status(h.places, "claude"));
  write_file(h.claude(), Json{{"hooks", {{"SessionStart", Json::array({managed})}}}}.dump());
  EXPECT_TRUE(status(h.places, "claude"));
}

TEST(AgentHooks, UnknownAgentsAreRefused) {
  Home h;
  for (std::string agent : {"opencode", "pi", ""}) {
    auto r = install(h.places, agent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown agent: " + agent);
    EXPECT_EQ(uninstall(h.places, agent).error().message, "unknown agent: " + agent);
    EXPECT_FALSE(status(h.places, agent));
    EXPECT_FALSE(commands_are_current(h.places, agent));
  }
}

TEST(AgentHooks, RefreshRewritesOutdatedCommandsOfInstalledAgentsOnly) {
  Home h;
  ASSERT_TRUE(install(h.places, "claude"));
  std::string text = read_file(h.claude());
  // An older build wrote the log elsewhere.
  for (std::size_t p; (p = text.find("hooks.jsonl")) != std::string::npos;)
    text.replace(p, 11, "hooks.log");
  write_file(h.claude(), text);
  ASSERT_TRUE(status(h.places, "claude"));
  ASSERT_FALSE(commands_are_current(h.places, "claude"));
  refresh_installed(h.places);
  EXPECT_TRUE(commands_are_current(h.places, "claude"));
  EXPECT_FALSE(fs::exists(h.codex())) << "agents without hooks are left alone";
}

TEST(AgentHooks, CommandsAppendOneLineInsideAPaneAndNothingOutside) {
  for (std::string shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    Home h;
    fs::create_directories(h.places.data);
    const fs::path log = h.places.hooks_log();

    auto out =
        run_hook(shell, hook_command("claude", "Stop"), h.dir.path(), {{"ZINDO_PANE_ID", "p-1"}});
    EXPECT_EQ(out.exit_code, 0);
    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["agent"], "claude");
    EXPECT_EQ(lines[0]["event"], "Stop");
    EXPECT_EQ(lines[0]["pane_id"], "p-1");
    EXPECT_TRUE(lines[0]["time"].is_number_integer());
    EXPECT_FALSE(lines[0].contains("message"));

    // The legacy variable stands in when the new one is empty; neither set: nothing.
    run_hook(shell, hook_command("codex", "UserPromptSubmit"), h.dir.path(),
             {{"ZINDO_PANE_ID", ""}, {"KESTOMAR_PANE_ID", "legacy"}});
    out = run_hook(shell, hook_command("claude", "Stop"), h.dir.path(), {});
    EXPECT_EQ(out.exit_code, 0);
    out = run_hook(shell, hook_command("claude", "Stop"), h.dir.path(),
                   {{"ZINDO_PANE_ID", ""}, {"KESTOMAR_PANE_ID", ""}});
    EXPECT_EQ(out.exit_code, 0);
    lines = log_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["agent"], "codex");
    EXPECT_EQ(lines[1]["pane_id"], "legacy");

    // Notifications: backslashes leave the message; no message gives an empty one.
    run_hook(shell, hook_command("claude", "Notification"), h.dir.path(), {{"ZINDO_PANE_ID", "p"}},
             "{\"session_id\":\"s\",\n \"message\": \"Claude needs \\\\your permission\"}");
    run_hook(shell, hook_command("claude", "Notification"), h.dir.path(), {{"ZINDO_PANE_ID", "p"}},
             "{\"other\":1}");
    lines = log_lines(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2]["message"], "Claude needs your permission");
    EXPECT_EQ(lines[3]["message"], "");
  }
}

TEST(AgentHooks, AFailingAppendStillSucceeds) {
  Home h;  // no ~/.zindo folder: the append fails
  auto out = run_hook("sh", hook_command("claude", "Stop"), h.dir.path(), {{"ZINDO_PANE_ID", "p"}});
  EXPECT_EQ(out.exit_code, 0);
}

TEST(GrokHooks, InstallWritesTheScriptAndDocumentThatAppendLines) {
  Home h;
  ASSERT_TRUE(install(h.places, "grok"));
  const fs::path script = h.places.grok_script();
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(status(h.places, "grok"));
  EXPECT_TRUE(commands_are_current(h.places, "grok"));

  Json doc = Json::parse(read_file(h.dir.path() / ".grok" / "hooks" / "zindo.json"));
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], script.string() + " grok Stop");
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["timeout"], 5);
  const Json& idle = doc["hooks"]["Notification"][1];
  EXPECT_EQ(idle["matcher"], "idle_prompt");
  // Run the idle notification's command the way Grok would.
  fs::create_directories(h.places.data);
  run_hook("sh", idle["hooks"][0]["command"], h.dir.path(), {{"ZINDO_PANE_ID", "g1"}});
  run_hook("sh", doc["hooks"]["Stop"][0]["hooks"][0]["command"], h.dir.path(), {});
  auto lines = log_lines(h.places.hooks_log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["agent"], "grok");
  EXPECT_EQ(lines[0]["event"], "Notification");
  EXPECT_EQ(lines[0]["message"], "grok is waiting for your input");

  // An edited script is no longer current; uninstall leaves the script but clears status.
  write_file(script, read_file(script) + "# edited\n");
  EXPECT_FALSE(commands_are_current(h.places, "grok"));
  ASSERT_TRUE(uninstall(h.places, "grok"));
  EXPECT_TRUE(fs::exists(script));
  EXPECT_FALSE(status(h.places, "grok"));
}

TEST(GrokHooks, EnsureGrokWritesOnlyWhereGrokLives) {
  Home h;
  ensure_grok(h.places);
  EXPECT_FALSE(fs::exists(h.places.grok_script()));
  write_file(h.dir.path() / ".grok", "a file, not Grok's folder");
  ensure_grok(h.places);
  EXPECT_FALSE(fs::exists(h.places.grok_script()));
  fs::remove(h.dir.path() / ".grok");
  fs::create_directories(h.dir.path() / ".grok");
  ensure_grok(h.places);
  EXPECT_TRUE(status(h.places, "grok"));
}

// A stand-in zindo-mcp that writes its subcommand, its ZINDO_KG_URL and its input to a file.
fs::path stand_in_mcp(const fs::path& dir, const fs::path& out) {
  fs::path program = dir / "my tools" / "zin'do \"mcp\"";
  write_file(program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$ZINDO_KG_URL\" > '" + out.string() +
                          "'\ncat >> '" + out.string() + "'\necho grounded\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST(Grounding, TheCommandHandsTheUrlAndPathThroughUnchanged) {
  Home h;
  const fs::path out = h.dir.path() / "called.txt";
  const fs::path program = stand_in_mcp(h.dir.path(), out);
  const std::string url = "postgres://u:p'a\"s$HOME`id`}x@127.0.0.1/db\\n";
  const std::string cmd = ground_command(program.string(), url, "ground");
  EXPECT_TRUE(cmd.ends_with("; fi' # zindo-graph-grounding"));
  for (std::string shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    fs::remove(out);
    auto r = run_hook(shell, cmd, h.dir.path(), {{"ZINDO_PANE_ID", "p"}}, "{\"prompt\":\"x\"}");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "grounded\n");
    EXPECT_EQ(read_file(out), "ground\n" + url + "\n{\"prompt\":\"x\"}");
    // The agent's own URL wins; outside a pane nothing runs.
    run_hook(shell, cmd, h.dir.path(), {{"KESTOMAR_PANE_ID", "p"}, {"KESTOMAR_KG_URL", "mine"}});
    EXPECT_EQ(read_file(out), "ground\nmine\n{}");
    fs::remove(out);
    r = run_hook(shell, cmd, h.dir.path(), {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_NE(ground_command("/p", "", "brief").find("${KESTOMAR_KG_URL:-}}\""), std::string::npos);
}

TEST(Grounding, EnableTwiceKeepsOneGroupPerEventBesideTheLifecycleHooks) {
  Home h;
  ASSERT_TRUE(install(h.places, "claude"));
  Json legacy = {{"hooks", Json::array({Json{{"command", "x # kestomar-graph-grounding"},
                                             {"type", "command"}}})}};
  Json root = Json::parse(read_file(h.claude()));
  root["hooks"]["Stop"].push_back(legacy);
  write_file(h.claude(), root.dump());

  ASSERT_TRUE(enable_grounding(h.places, "/opt/zindo-mcp", "postgres://team"));
  ASSERT_TRUE(enable_grounding(h.places, "/opt/zindo-mcp", "postgres://team"));
  root = Json::parse(read_file(h.claude()));
  for (std::string event : {"UserPromptSubmit", "Stop"}) {
    const Json& arr = root["hooks"][event];
    ASSERT_EQ(arr.size(), 2u) << event;
    EXPECT_TRUE(group_has_marker(arr[0], kManagedMarker, kLegacyManagedMarker));
    EXPECT_TRUE(group_is_ground(arr[1]));
    EXPECT_EQ(arr[1]["hooks"][0]["timeout"], 5);
  }
  EXPECT_EQ(root["hooks"]["Stop"][1]["hooks"][0]["command"],
            ground_command("/opt/zindo-mcp", "postgres://team", "endturn"));
  Json codex = Json::parse(read_file(h.codex()));
  EXPECT_EQ(codex["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            ground_command("/opt/zindo-mcp", "postgres://team", "brief"));
  EXPECT_TRUE(status(h.places, "claude")) << "lifecycle hooks untouched";

  ASSERT_TRUE(disable_grounding(h.places));
  root = Json::parse(read_file(h.claude()));
  EXPECT_EQ(root["hooks"]["Stop"].size(), 1u);
  EXPECT_FALSE(group_is_ground(root["hooks"]["Stop"][0]));
  EXPECT_EQ(Json::parse(read_file(h.codex())), Json::parse(R"({"hooks":{}})"));
  EXPECT_FALSE(fs::exists(opencode_plugin_path(h.places)));
}

TEST(Grounding, DisablingWithoutSettingsCreatesNothing) {
  Home h;
  ASSERT_TRUE(disable_grounding(h.places));
  EXPECT_TRUE(fs::is_empty(h.dir.path()));
}

TEST(Grounding, OpencodeEntryAndPlugin) {
  Home h;
  const fs::path dir = h.dir.path() / ".config" / "opencode";
  ASSERT_TRUE(install_graph_opencode(h.places, "/opt/zindo-mcp", "postgres://a\"b"));
  Json cfg = Json::parse(read_file(dir / "opencode.json"));
  EXPECT_EQ(cfg["$schema"], kOpencodeSchema);
  EXPECT_EQ(cfg["mcp"]["zindo-graph"], Json::parse(R"({"command":["/opt/zindo-mcp"],"enabled":true,
                            "environment":{"ZINDO_KG_URL":"postgres://a\"b"},"type":"local"})"));
  const std::string plugin = read_file(opencode_plugin_path(h.places));
  EXPECT_NE(plugin.find("const KG_URL = \"postgres://a\\\"b\";"), std::string::npos);
  EXPECT_TRUE(plugin.starts_with("// zindo-managed opencode plugin \u2014 zindo Graph"));
  // The plug-in is a module that parses.
  if (fs::exists("/usr/bin/node")) {
    fs::path copy = h.dir.path() / "plugin.mjs";
    write_file(copy, plugin);
    auto r = core::process::run({"/usr/bin/node", "--check", copy.string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }
  uninstall_graph_opencode(h.places);
  EXPECT_FALSE(Json::parse(read_file(dir / "opencode.json")).contains("mcp"));
  EXPECT_FALSE(fs::exists(opencode_plugin_path(h.places)));
}

TEST(Grounding, OpencodeJsoncIsRewrittenOnlyWithoutComments) {
  Home h;
  const fs::path dir = h.dir.path() / ".config" / "opencode";
  write_file(dir / "opencode.jsonc", "{\"theme\": \"dark\"}");
  ASSERT_TRUE(install_graph_opencode(h.places, "/m", ""));
  Json cfg = Json::parse(read_file(dir / "opencode.jsonc"));
  EXPECT_EQ(cfg["theme"], "dark");
  EXPECT_EQ(cfg["mcp"]["zindo-graph"]["environment"]["ZINDO_KG_URL"], "");
  EXPECT_FALSE(fs::exists(dir / "opencode.json"));

  const std::string commented = "{\n  // mine\n  \"theme\": \"dark\"\n}";
  write_file(dir / "opencode.jsonc", commented);
  fs::remove(opencode_plugin_path(h.places));
  auto r = install_graph_opencode(h.places, "/m", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("opencode config at " +
                                            (dir / "opencode.jsonc").string() +
                                            " isn't plain JSON (comments?); left untouched: "));
  EXPECT_EQ(read_file(dir / "opencode.jsonc"), commented);
  EXPECT_FALSE(fs::exists(opencode_plugin_path(h.places)));
  // Enabling still succeeds for Claude Code with OpenCode's failure only logged.
  EXPECT_TRUE(enable_grounding(h.places, "/m", ""));
  EXPECT_EQ(read_file(dir / "opencode.jsonc"), commented);
}

}  // namespace
}  // namespace zindo::desktop::hooks

namespace zindo::desktop::hooks {
namespace {

// The commands through the real dispatcher, on a temporary home.
TEST(HookCommands, InstallStatusUninstallAndGrounding) {
  testing::TempHome home;
  testing::TestApp t;
  auto answer = [&](const std::string& cmd, core::Json args) {
    auto a = t.run(cmd, std::move(args));
    EXPECT_TRUE(a);
    return a ? *a : shell::Answer{};
  };
  EXPECT_EQ(answer("agent_hook_status", {{"agent", "claude"}}).body, "false");
  EXPECT_EQ(answer("install_agent_hook", {{"agent", "claude"}}).body, "null");
  EXPECT_EQ(answer("agent_hook_status", {{"agent", "claude"}}).body, "true");
  EXPECT_EQ(answer("agent_hook_trusted", {{"agent", "claude"}}).body, "true");
  auto refused = answer("install_agent_hook", {{"agent", "pi"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "unknown agent: pi");
  EXPECT_EQ(answer("uninstall_agent_hook", {{"agent", "claude"}}).body, "null");
  EXPECT_EQ(answer("agent_hook_status", {{"agent", "claude"}}).body, "false");

  // The program is found (beside this one) but the local graph was never set up here: that
  // is what the answer says, and nothing changes.
  const fs::path settings = home.path() / ".claude" / "settings.json";
  const std::string before = read_file(settings);
  ASSERT_TRUE(graph::find_mcp_binary());
  auto missing = answer("graph_ground_hook", {{"enable", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, kGraphNotSetUp);
  EXPECT_EQ(read_file(settings), before);
  EXPECT_FALSE(fs::exists(home.path() / ".codex"));

  // A team graph's URL is handed to zindo-mcp beside the program, quotes and all.
  const std::string url = "postgres://u:p'a\"s$x@127.0.0.1:1/db";
  EXPECT_EQ(answer("graph_ground_hook", {{"enable", true}, {"kgUrl", url}}).body, "true");
  Json root = Json::parse(read_file(settings));
  const std::string cmd = root["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_NE(cmd.find("zindo-mcp\" ground; fi' # zindo-graph-grounding"), std::string::npos) << cmd;
  EXPECT_TRUE(fs::exists(opencode_plugin_path({home.path(), home.path() / ".zindo"})));
  EXPECT_EQ(answer("graph_ground_hook", {{"enable", false}, {"kgUrl", nullptr}}).body, "false");
  EXPECT_EQ(Json::parse(read_file(settings)), Json::parse(R"({"hooks":{}})"));

  // Codex's hooks are installed apart from trusted.
  EXPECT_EQ(answer("install_agent_hook", {{"agent", "codex"}}).body, "null");
  EXPECT_EQ(answer("agent_hook_trusted", {{"agent", "codex"}}).body, "false");
  EXPECT_EQ(answer("uninstall_agent_hook", {{"agent", "codex"}}).body, "null");
  EXPECT_EQ(answer("agent_hook_trusted", {{"agent", "pi"}}).body, "unknown agent: pi");
}

}  // namespace
}  // namespace zindo::desktop::hooks
