// Decoding of the shell's own commands' arguments: the refusal texts pages see, and the
// lenient reading of values of another type.
#include <gtest/gtest.h>

#include <climits>

#include "shell/command_args.hpp"

namespace zindo::shell {
namespace {

using core::Json;

// Requests built here come from the window labelled "main". Tests that expect "main" without
// passing it, such as the one for a progress channel's window, get it from this caller.
Request request(std::string cmd, Json args) {
  Request r;
  r.cmd = std::move(cmd);
  r.args = std::move(args);
  r.caller = {"main", "zindo://localhost"};
  return r;
}

// Looks the command up in the shell's table and runs that row's refuse step on the arguments. An
// empty result means accepted, but an unknown command gives it too, so the EXPECT_NE is what makes
// a misspelt name fail, without reading a null row.
std::optional<std::string> refusal(const std::string& cmd, const Json& args) {
  const ShellCommandRow* row = find_shell_command(cmd);
  EXPECT_NE(row, nullptr) << cmd;
  return row ? row->refuse(request(cmd, args)) : std::nullopt;
}

TEST(ShellCommands, MissingOrMistypedRequiredTextIsRefusedWithItsText) {
  struct Case {
    const char* cmd;
    Json args;
    // The whole refusal, compared exactly; it names the command by the part after the bar, without
    // the plugin prefix.
    const char* text;
  };
  // A missing key and a key of the wrong type get the same text: the number 5 and null are no more
  // a string than nothing at all. The array in the last case shows that arguments which are not an
  // object are refused the same way.
  const Case cases[] = {
      {"plugin:event|listen", Json::object(), "invalid args `event` for command `listen`"},
      {"plugin:event|listen", {{"event", 5}}, "invalid args `event` for command `listen`"},
      {"plugin:event|emit", {{"payload", 1}}, "invalid args `event` for command `emit`"},
      // emit_to names the event's refusal after emit, the target's after itself.
      {"plugin:event|emit_to", {{"target", "main"}}, "invalid args `event` for command `emit`"},
      {"plugin:event|emit_to", {{"event", "e"}}, "invalid args `target` for command `emit_to`"},
      {"plugin:window|set_title",
       {{"label", "main"}},
       "invalid args `value` for command `set_title`"},
      {"plugin:clipboard-manager|write_text",
       {{"text", nullptr}},
       "invalid args `text` for command `write_text`"},
      {"plugin:opener|open_url", {{"path", "/tmp"}}, "invalid args `url` for command `open_url`"},
      {"plugin:opener|open_path", {{"url", "x"}}, "invalid args `path` for command `open_path`"},
      {"plugin:opener|reveal_item_in_dir", Json::array(),
       "invalid args `path` for command `reveal_item_in_dir`"},
  };
  for (const auto& c : cases) {
    // Names the command and arguments in a failure, since the comparison alone would show only the
    // two texts.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(refusal(c.cmd, c.args), std::optional<std::string>(c.text));
  }
  // Commands whose arguments are all optional take anything, even arguments that are not an
  // object.
  for (const char* cmd : {"plugin:window|close", "plugin:event|unlisten", "plugin:dialog|open",
                          "plugin:webview|create_webview_window", "plugin:updater|download"}) {
    EXPECT_EQ(refusal(cmd, Json::object()), std::nullopt) << cmd;
    EXPECT_EQ(refusal(cmd, Json("text")), std::nullopt) << cmd;
  }
}

TEST(ShellCommands, ValuesOfAnotherTypeCountAsAbsent) {
  // A mistyped field costs only itself: "directory" and "multiple" fall back to false and "title"
  // to nothing, while the valid "defaultPath" beside them is kept. The number 1 is not taken for
  // true.
  auto open = decode_dialog_open(
      request("plugin:dialog|open",
              {{"directory", "yes"}, {"multiple", 1}, {"title", 3}, {"defaultPath", "/srv"}}));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->directory);
  EXPECT_FALSE(open->multiple);
  EXPECT_EQ(open->title, std::nullopt);
  EXPECT_EQ(open->defaultPath, "/srv");
  // A real boolean is read, so the false above came from the value's type and not from a field
  // that is never looked at.
  auto multi = decode_dialog_open(request("plugin:dialog|open", {{"multiple", true}}));
  ASSERT_TRUE(multi);
  EXPECT_TRUE(multi->multiple);

  auto close = decode_window_close(request("plugin:window|close", {{"label", false}}));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->label, std::nullopt);  // the caller's own window

  // Only the event name is required; a payload left out becomes JSON null instead of a refusal.
  auto emit = decode_event_emit(request("plugin:event|emit", {{"event", "e"}}));
  ASSERT_TRUE(emit);
  EXPECT_TRUE(emit->payload.is_null());
}

// Window sizes from the page are held within int's range rather than overflowing it.
TEST(ShellCommands, NewWindowOptionsAreReadFromOptionsAndNumbersClamped) {
  // The label inside options wins over the outer one. Numbers lose their fraction, 300.9 giving
  // 300, and 1e300 and -1e300 end at the two limits of int. The text "240" is not converted but
  // counts as absent, as does the title that was never given.
  auto w = decode_webview_create_webview_window(
      request("plugin:webview|create_webview_window", {{"label", "outer"},
                                                       {"options",
                                                        {{"label", "pane-1"},
                                                         {"width", 1e300},
                                                         {"height", -1e300},
                                                         {"minWidth", 300.9},
                                                         {"minHeight", "240"},
                                                         {"url", "index.html?pane=1"}}}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->label, "pane-1");
  EXPECT_EQ(w->width, INT_MAX);
  EXPECT_EQ(w->height, INT_MIN);
  EXPECT_EQ(w->minWidth, 300);
  EXPECT_EQ(w->minHeight, std::nullopt);
  EXPECT_EQ(w->url, "index.html?pane=1");
  EXPECT_EQ(w->title, std::nullopt);

  // Without an options object the arguments themselves are the options.
  auto flat = decode_webview_create_webview_window(
      request("plugin:webview|create_webview_window", {{"label", "voice"}, {"width", 200}}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->label, "voice");
  EXPECT_EQ(flat->width, 200);
}

TEST(ShellCommands, ProgressChannelIsTheCallersOrNone) {
  // The page sends only the channel's number, 7; the window label comes from the caller, so a page
  // cannot name another window's channel here.
  auto given = decode_updater_download_and_install(
      request("plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:7"}}));
  ASSERT_TRUE(given && given->onEvent);
  EXPECT_EQ(given->onEvent->window_label, "main");
  EXPECT_EQ(given->onEvent->id, 7u);
  // Prefix without digits, digits without prefix, a bare number and null: each leaves the command
  // accepted, only without a channel for its progress.
  for (Json bad : {Json("__CHANNEL__:"), Json("7"), Json(7), Json(nullptr)}) {
    auto none = decode_updater_download(request("plugin:updater|download", {{"onEvent", bad}}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->onEvent) << bad.dump();
  }
}

}  // namespace
}  // namespace zindo::shell
