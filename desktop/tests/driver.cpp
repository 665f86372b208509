// zindo-desktop-driver: runs the real command dispatcher on a headless application state, for
// integration tests. One JSON object per line on standard input:
//   {"id":1,"cmd":"cwd","args":{…}}           a request ("window" and "raw_b64" optional)
//   {"dialog":true}                            answers the oldest open dialog
//   {"clipboard":{"width":2,"height":1,"rgba_b64":"…"}} what the clipboard holds next
//   ({"clipboard":null} empties it, {"clipboard":{"error":"…"}} makes reads fail)
//   {"hold_channels":true}                     channels report no room until false again
//   {"icon":{"name":"…","png_b64":"…"}}       an icon the theme stand-in knows from now on
// and one per line on standard output:
//   {"id":1,"ok":<result>} / {"id":1,"err":"text"}
//   {"event":"name","payload":<json>}
//   {"channel":7,"b64":"…"}
//   {"dialog":{"title":…,"text":…,"ok":…,"cancel":…}}
// Log records go to standard error (filter ZINDO_LOG, default info). At the end of input the
// driver waits for every answer still due, then exits. With --background it first starts the
// program's background work as the desktop does at start-up (the agents' hooks brought up to
// date, the hooks log watcher and its "hook://event", the theme files) under HOME.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/lib.hpp"
#include "desktop/state.hpp"
#include "pty/lib.hpp"
#include "shell/headless.hpp"

namespace {

using zindo::core::Json;

std::mutex out_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quote(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> text_member(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string dialog_line(const zindo::shell::Dialog& d) {
  Json j = {{"title", d.title}, {"text", d.text}, {"ok", d.ok_label}};
  j["cancel"] = d.cancel_label ? Json(*d.cancel_label) : Json(nullptr);
  return Json{{"dialog", j}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace zd = zindo::desktop;
  zindo::core::log::init(zindo::core::log::Filter::from_env("ZINDO_LOG", "info"),
                         zindo::core::log::fd_sink(2));

  fs::path data_dir;
  bool background = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    if (std::string(argv[i]) == "--background") background = true;
  }
  if (data_dir.empty()) {
    const char* env = std::getenv("ZINDO_DATA_DIR");
    data_dir = env && *env ? fs::path(env) : fs::temp_directory_path() / "zindo-driver";
  }

  // As at start-up: the shared data directory is resolved before any command runs.
  zindo::core::paths::shared_data_dir();

  zindo::shell::HeadlessShell shell;
  shell.on_event([](const zindo::shell::EmittedEvent& e) {
    print_line("{\"event\":" + quote(e.name) + ",\"payload\":" + e.payload + "}");
  });
  shell.on_channel([](const zindo::shell::ChannelChunk& c) {
    std::string bytes(c.data.begin(), c.data.end());
    print_line("{\"channel\":" + std::to_string(c.channel.id) +
               ",\"b64\":" + quote(zindo::core::base64_encode(bytes)) + "}");
  });
  shell.on_dialog([](const zindo::shell::Dialog& d) { print_line(dialog_line(d)); });

  zd::Runtime runtime;
  std::error_code ec;
  fs::create_directories(data_dir / "queue-images", ec);
  auto pool = zindo::core::db::init_pool(zindo::core::paths::db_path_in(data_dir));
  if (!pool) {
    std::fprintf(stderr, "could not open the workspace database: %s\n",
                 pool.error().message.c_str());
    return 1;
  }
  auto state = std::make_shared<zd::AppState>(std::move(*pool), data_dir / "queue-images");
  zd::App app{shell, runtime, state};
  if (background) zd::start_background_work(app);

  std::mutex due_mu;
  std::condition_variable due_cv;
  int due = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = zindo::core::parse_json_bytes(line);
    if (!parsed || !parsed->is_object()) {
      print_line("{\"driver_error\":" + quote("not a JSON object: " + line) + "}");
      continue;
    }
    Json msg = std::move(*parsed);
    if (msg.contains("dialog")) {
      if (!shell.answer_dialog(msg["dialog"].is_boolean() && msg["dialog"].get<bool>()))
        print_line("{\"driver_error\":\"no dialog is open\"}");
      continue;
    }
    if (msg.contains("hold_channels")) {
      shell.hold_channels(msg["hold_channels"].is_boolean() && msg["hold_channels"].get<bool>());
      continue;
    }
    if (msg.contains("icon") && msg["icon"].is_object()) {
      const Json& i = msg["icon"];
      shell.set_icon(i.value("name", ""),
                     zindo::core::base64_decode(i.value("png_b64", "")).value_or(""));
      continue;
    }
    if (msg.contains("clipboard")) {
      zindo::shell::ClipboardRead content;
      const Json& c = msg["clipboard"];
      if (c.is_object() && c.contains("error")) {
        content.error = c["error"].get<std::string>();
      } else if (c.is_object()) {
        zindo::shell::ClipboardImage image;
        image.width = c.value("width", 0u);
        image.height = c.value("height", 0u);
        std::string px = zindo::core::base64_decode(c.value("rgba_b64", "")).value_or("");
        image.rgba.assign(px.begin(), px.end());
        content.image = std::move(image);
      }
      shell.set_clipboard(std::move(content));
      continue;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    zindo::shell::Request req;
    req.caller.window_label = text_member(msg, "window").value_or("main");
    req.caller.origin = "zindo://localhost";
    if (auto raw = text_member(msg, "raw_b64")) {
      std::string bytes = zindo::core::base64_decode(*raw).value_or(std::string());
      req.raw_body.emplace(bytes.begin(), bytes.end());
    }
    // The request itself is read as the window's bridge reads it, and refused with its text.
    auto request = zindo::shell::message_of(std::move(msg));
    if (request) {
      req.cmd = std::move(request->cmd);
      req.args = std::move(request->args);
    }
    const std::string id_text = id.dump();
    {
      std::lock_guard lock(due_mu);
      ++due;
    }
    req.respond = zindo::shell::Responder([&, id_text](zindo::shell::Answer a) {
      if (a.ok)
        print_line("{\"id\":" + id_text + ",\"ok\":" + a.body + "}");
      else
        print_line("{\"id\":" + id_text + ",\"err\":" + quote(a.body) + "}");
      std::lock_guard lock(due_mu);
      --due;
      due_cv.notify_all();
    });
    if (!request)
      req.respond.err(std::string(zindo::shell::kMalformedMessage));
    else if (!zd::dispatch_command(app, req))
      req.respond.err(zindo::shell::command_not_found(req.cmd));
  }
  // Input is over: dialogs still open are dismissed, as when their window closes.
  std::unique_lock lock(due_mu);
  while (!due_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return due == 0; })) {
    lock.unlock();
    while (shell.answer_dialog(false)) {
    }
    lock.lock();
  }
  lock.unlock();
  runtime.stop();
  return 0;
}
