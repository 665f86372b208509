#include "desktop/hooks_ground.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop::hooks {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::commands";
using core::Json;

// Makes `value` read back unchanged inside the double quotes of the inner script (and, for
// the URL, inside the braces of a parameter expansion), which itself stands inside the
// single quotes of the outer command.
std::string shell_escape(std::string_view value, bool in_braces) {
  std::string inner;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`' || (in_braces && c == '}')) inner += '\\';
    inner += c;
  }
  std::string out;
  for (char c : inner) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

std::string js_string(std::string_view value) {
  try {
    return Json(std::string(value)).dump();
  } catch (const std::exception&) {
    return "\"\"";
  }
}

core::Result<> install_groups(const Places& places, const fs::path& path,
                              const std::vector<std::pair<std::string, std::string>>& groups) {
  Json root = ZTRY(read_json_object(path));
  for (const auto& [event, command] : groups) set_ground_group(root, event, command);
  return write_hooks_file(places, path, root);
}

}  // namespace

std::string ground_command(std::string_view program, std::string_view url,
                           std::string_view subcommand) {
  return std::string(
             R"(sh -c 'if [ -n "${ZINDO_PANE_ID:-$KESTOMAR_PANE_ID}" ]; then ZINDO_KG_URL="${ZINDO_KG_URL:-${KESTOMAR_KG_URL:-)") +
         shell_escape(url, true) + R"(}}" exec ")" + shell_escape(program, false) + "\" " +
         std::string(subcommand) + "; fi' # " + std::string(kGroundMarker);
}

bool group_is_ground(const Json& group) {
  return group_has_marker(group, kGroundMarker, kLegacyGroundMarker);
}

void set_ground_group(Json& root, std::string_view event, const std::string& command) {
  Json& array = event_array(root, event);
  remove_marked(array, kGroundMarker, kLegacyGroundMarker);
  Json hook = {{"command", command}, {"timeout", 5}, {"type", "command"}};
  array.push_back(Json{{"hooks", Json::array({std::move(hook)})}});
}

core::Result<> remove_ground_groups(const Places& places, const fs::path& path,
                                    const std::vector<std::string>& events) {
  if (!present(path)) return {};
  Json root = ZTRY(read_json(path));
  if (root.is_object()) {
    auto hooks = root.find("hooks");
    if (hooks != root.end() && hooks->is_object()) {
      for (const auto& event : events) {
        auto array = hooks->find(event);
        if (array != hooks->end() && array->is_array())
          remove_marked(*array, kGroundMarker, kLegacyGroundMarker);
      }
      drop_empty_events(*hooks);
    }
  }
  return write_hooks_file(places, path, root);
}

core::Result<> install_ground(const Places& places, std::string_view program,
                              std::string_view url) {
  fs::path path = ZTRY(settings_path(places, "claude"));
  return install_groups(places, path,
                        {{"UserPromptSubmit", ground_command(program, url, "ground")},
                         {"Stop", ground_command(program, url, "endturn")}});
}

core::Result<> install_ground_codex(const Places& places, std::string_view program,
                                    std::string_view url) {
  fs::path path = ZTRY(settings_path(places, "codex"));
  return install_groups(places, path,
                        {{"UserPromptSubmit", ground_command(program, url, "ground")},
                         {"SessionStart", ground_command(program, url, "brief")},
                         {"Stop", ground_command(program, url, "endturn")}});
}

fs::path opencode_config_path(const Places& places) {
  fs::path dir = places.home / ".config" / "opencode";
  if (!present(dir / "opencode.json") && present(dir / "opencode.jsonc"))
    return dir / "opencode.jsonc";
  return dir / "opencode.json";
}

fs::path opencode_plugin_path(const Places& places) {
  return places.home / ".config" / "opencode" / "plugin" / "zindo-graph.js";
}

fs::path legacy_opencode_plugin_path(const Places& places) {
  return places.home / ".config" / "opencode" / "plugin" / "kestomar-graph.js";
}

std::string opencode_plugin_text(std::string_view program, std::string_view url) {
  return "// zindo-managed opencode plugin \u2014 zindo Graph integration.\n"
         "// Regenerated on every zindo launch; do not edit (changes are overwritten).\n"
         "// Injects the graph protocol + workspace brief into the system prompt and\n"
         "// per-prompt recall into each message. Inert outside a zindo pane.\n"
         "const MCP = " +
         js_string(program) + ";\nconst KG_URL = " + js_string(url) + ";\n" +
         R"js(
export const ZindoGraph = async ({ $ }) => {
  const pane = process.env.ZINDO_PANE_ID || process.env.KESTOMAR_PANE_ID;
  if (!pane) return {};
  const env = {
    ...process.env,
    ZINDO_KG_URL: process.env.ZINDO_KG_URL || process.env.KESTOMAR_KG_URL || KG_URL,
  };
  const run = async (shell) => {
    try {
      return String(await shell.env(env).quiet().nothrow().text());
    } catch {
      return "";
    }
  };
  let briefing;
  const brief = () => (briefing ??= run($`${MCP} brief`));
  return {
    "experimental.chat.system.transform": async (input, output) => {
      const text = (await brief()).trim();
      if (text) output.system.push(text);
    },
    "chat.message": async (input, output) => {
      const parts = Array.isArray(output.parts) ? output.parts : [];
      const prompt = parts
        .filter((p) => p && p.type === "text" && typeof p.text === "string")
        .map((p) => p.text)
        .join("\n")
        .trim();
      if (prompt.length < 12 || prompt.startsWith("/")) return;
      const payload = JSON.stringify({ prompt });
      const text = (await run($`echo ${payload} | ${MCP} ground`)).trim();
      if (text) output.parts.push({ type: "text", text });
    },
    stop: async () => {
      await run($`${MCP} endturn`);
    },
  };
};
)js";
}

core::Result<> install_graph_opencode(const Places& places, std::string_view program,
                                      std::string_view url) {
  fs::path path = opencode_config_path(places);
  Json root;
  if (!present(path)) {
    root = Json{{"$schema", kOpencodeSchema}};
  } else {
    std::error_code link_ec;
    if (fs::is_symlink(path, link_ec)) return core::fail(core::link_refused(path));
    std::string text = ZTRY(read_whole_file(path));
    auto parsed = core::parse_json(text);
    if (!parsed)
      return core::fail("opencode config at " + path.string() +
                        " isn't plain JSON (comments?); left untouched: " + parsed.error().message);
    if (!parsed->is_object())
      return core::fail("opencode config at " + path.string() +
                        " doesn't hold a JSON object; left untouched");
    root = std::move(*parsed);
  }
  Json& mcp = root["mcp"];
  if (!mcp.is_object()) mcp = Json::object();
  mcp.erase("kestomar-graph");
  mcp["zindo-graph"] = Json{{"command", Json::array({std::string(program)})},
                            {"enabled", true},
                            {"environment", Json{{"ZINDO_KG_URL", std::string(url)}}},
                            {"type", "local"}};
  ZTRY(write_json(places.home, path, root));
  std::error_code ec;
  fs::remove(legacy_opencode_plugin_path(places), ec);
  return core::atomic_write_below(places.home, opencode_plugin_path(places),
                                  opencode_plugin_text(program, url));
}

void uninstall_graph_opencode(const Places& places) {
  fs::path path = opencode_config_path(places);
  if (present(path)) {
    if (auto root = read_json(path); root && root->is_object()) {
      auto mcp = root->find("mcp");
      if (mcp != root->end() && mcp->is_object()) {
        mcp->erase("zindo-graph");
        mcp->erase("kestomar-graph");
        if (mcp->empty()) root->erase("mcp");
      }
      (void)write_json(places.home, path, *root);
    }
  }
  std::error_code ec;
  fs::remove(opencode_plugin_path(places), ec);
  fs::remove(legacy_opencode_plugin_path(places), ec);
}

core::Result<> enable_grounding(const Places& places, std::string_view program,
                                std::string_view url) {
  ZTRY(install_ground(places, program, url));
  if (auto codex = install_ground_codex(places, program, url); !codex)
    core::log::warn(kLog, "codex graph hooks not installed: " + codex.error().message);
  if (auto opencode = install_graph_opencode(places, program, url); !opencode)
    core::log::warn(kLog, "opencode graph integration not installed: " + opencode.error().message);
  return {};
}

core::Result<> disable_grounding(const Places& places) {
  fs::path claude = ZTRY(settings_path(places, "claude"));
  ZTRY(remove_ground_groups(places, claude, {"UserPromptSubmit", "Stop"}));
  if (auto codex = settings_path(places, "codex"))
    (void)remove_ground_groups(places, *codex, {"UserPromptSubmit", "SessionStart", "Stop"});
  uninstall_graph_opencode(places);
  return {};
}

}  // namespace zindo::desktop::hooks
