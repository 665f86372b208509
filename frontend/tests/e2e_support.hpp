// For end-to-end tests of the real zindo-desktop: a private Xvfb display, WebKitWebDriver with
// a temporary HOME and data folder, a WebDriver session on the program, and small helpers to
// find elements, run scripts in the page and wait for what it shows.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"
#include "desktop/tests/secret_service.hpp"
#include "frontend/tests/display_support.hpp"

namespace zindo::e2e {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

inline constexpr const char* kXvfb = "/usr/bin/Xvfb";
inline constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A child process a test started; ended by its own pid.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, int fd3 = -1)
      : pid_(testing::spawn_process(std::move(argv), env, fd3)) {}
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  void stop() {
    testing::stop_process(pid_);
    pid_ = -1;
  }
  // Ends the current child, if any, and takes charge of `pid`.
  void adopt(pid_t pid) {
    stop();
    pid_ = pid;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// One WebDriver HTTP call; the parsed JSON body, or null when the driver is not reachable.
inline Json http(const std::string& method, const std::string& url, const Json& body = nullptr) {
  CURL* c = curl_easy_init();
  std::string out, in = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, in.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  return Json::parse(out, nullptr, false);
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// A WebDriver session: element lookup, clicks, typing and scripts in the current window.
class Session {
 public:
  explicit Session(std::string base) : base_(std::move(base)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool start(const Json& caps) {
    Json r = http("POST", base_ + "/session", caps);
    if (!r.is_object() || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << "no session: " << r.dump();
      return false;
    }
    id_ = r["value"]["sessionId"];
    return true;
  }
  ~Session() { end(); }
  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return http(method, url(path), body.is_null() && method == "POST" ? Json::object() : body)
        .value("value", Json());
  }
  // Runs a promise-returning expression in the current window; {ok: value} or {err: text}.
  Json run(const std::string& expr) {
    std::string script =
        "const done = arguments[arguments.length - 1];"
        "Promise.resolve().then(() => " +
        expr +
        ").then(v => done({ok: v === undefined ? null : v}),"
        " e => done({err: String(e)}));";
    return call("POST", "/execute/async", {{"script", script}, {"args", Json::array()}});
  }
  // Runs a synchronous script body (it may `return` a value) in the current window.
  Json eval(const std::string& body) {
    return call("POST", "/execute/sync", {{"script", body}, {"args", Json::array()}});
  }
  // Invokes one of our IPC commands from the page; {ok: value} or {err: text}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return run("window.__ZINDO__.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")");
  }
  std::string find(const std::string& css) {
    Json r = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return r.is_object() && r.contains(kElementKey) ? r[kElementKey].get<std::string>() : "";
  }
  bool wait_for(const std::string& css, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return !find(css).empty(); }, limit);
  }
  bool click(const std::string& css) {
    std::string el = find(css);
    if (el.empty()) return false;
    // The window's lower edge lies below the screen's, so a control drawn there would not
    // take the click: bring it to the middle first.
    eval("const e = document.querySelector(" + Json(css).dump() +
         "); if (e) e.scrollIntoView({block: 'center'}); return null;");
    call("POST", "/element/" + el + "/click");
    return true;
  }
  // Clicks `css` until `then` shows. A click the page did not take (an overlay that came up
  // late, the control drawn again under the pointer) is tried again; a control that stays
  // disabled while its work runs takes no second click.
  bool click_until(const std::string& css, const std::string& then, int tries = 3,
                   std::chrono::milliseconds each = 10s) {
    for (int i = 0; i < tries; ++i)
      if ((click(css) && wait_for(then, each)) || !find(then).empty()) return true;
    return false;
  }
  bool type(const std::string& css, const std::string& text, bool clear = false) {
    std::string el = find(css);
    if (el.empty()) return false;
    if (clear) call("POST", "/element/" + el + "/clear");
    call("POST", "/element/" + el + "/value", {{"text", text}});
    return true;
  }
  // The text of the first element matching `css`, or null when there is none.
  Json text_of(const std::string& css) {
    return eval("const e = document.querySelector(" + Json(css).dump() +
                "); return e ? e.textContent : null");
  }
  // An attribute of the first element matching `css`, or null.
  Json attr_of(const std::string& css, const std::string& name) {
    return eval("const e = document.querySelector(" + Json(css).dump() +
                "); return e ? e.getAttribute(" + Json(name).dump() + ") : null");
  }
  // Waits for two painted frames, then returns the PNG bytes of the window ("" on failure).
  std::string screenshot() {
    run("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
    Json png = call("GET", "/screenshot");
    if (!png.is_string()) return "";
    auto bytes = core::base64_decode(png.get<std::string>());
    return bytes ? *bytes : "";
  }
  void end() {
    if (!id_.empty()) http("DELETE", url(""));
    id_.clear();
  }

 private:
  std::string base_, id_;
};

// Creates a workspace on `repo` through the sidebar's form, as a person does, once the page is
// up (the first-run offer of the graph, which sits over a corner of the grid, put aside); true
// once the new workspace's grid offers
// its spawn form.
inline bool create_workspace(Session& s, const std::string& name, const fs::path& repo) {
  if (!s.wait_for("[data-testid=new-workspace]")) return false;
  if (s.wait_for("[data-testid=graph-onboarding-dismiss]", 10s))
    s.click("[data-testid=graph-onboarding-dismiss]");
  if (!s.click("[data-testid=new-workspace]") || !s.wait_for("[data-testid=new-workspace-path]"))
    return false;
  s.type("[data-testid=new-workspace-name]", name);
  s.type("[data-testid=new-workspace-path]", repo.string());
  return s.click("[data-testid=create]") && s.wait_for("[data-testid=spawn-form]");
}

// True when the display server and the driver are here; in CI their absence is a failure.
inline bool have_display_tools() {
  if (fs::exists(kXvfb) && fs::exists(kDriver)) return true;
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
    ADD_FAILURE() << "Xvfb and WebKitWebDriver are needed";
  }
  return false;
}

// True when a private Secret Service (gnome-keyring on its own bus) can run here; in CI its
// absence is a failure.
inline bool have_secret_service() {
  if (testing::SecretService::available()) return true;
  if (std::getenv("CI")) ADD_FAILURE() << "gnome-keyring and dbus-daemon are needed";
  return false;
}

// The real program in a private display with a temporary HOME (`home`) and data folder
// (`data`). Fill `env` (extra NAME=value entries for the program) before `start()`.
class App {
 public:
  App() : home(tmp.path() / "home"), data(tmp.path() / "data") { fs::create_directories(home); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    if (session) session->end();
    driver.stop();
    xvfb.stop();
  }

  // Starts Xvfb, the driver and a session on the program; false (with a failure) on error.
  bool start(std::vector<std::string> args = {"--automation"}) {
    pid_t xvfb_pid = -1;
    display = testing::start_xvfb(xvfb_pid, fbdir.string());
    xvfb.adopt(xvfb_pid);
    if (display.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return false;
    }
    std::vector<std::string> all = {"DISPLAY=:" + display,
                                    "HOME=" + home.string(),
                                    "ZINDO_DATA_DIR=" + data.string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "ZINDO_LOG=zindo_desktop_lib=debug,zindo_shell=debug"};
    // Panes start the login shell: a known one, since CI may run with SHELL unset.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("SHELL="); }))
      all.push_back("SHELL=/bin/bash");
    all.insert(all.end(), env.begin(), env.end());
    int port = free_port();
    driver.adopt(testing::spawn_process({kDriver, "--port=" + std::to_string(port)}, all));
    base = "http://127.0.0.1:" + std::to_string(port);
    if (!wait_until([&] { return !http("GET", base + "/status").is_null(); })) {
      ADD_FAILURE() << "WebKitWebDriver did not answer";
      return false;
    }
    session = std::make_unique<Session>(base);
    Json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    return session->start(caps);
  }

  // Ends the session and the program (the display stays), so that `start_again` can run the
  // program anew on the same HOME and data folder.
  void stop_program() {
    if (session) session->end();
    session.reset();
    driver.stop();
  }
  bool start_again(std::vector<std::string> args = {"--automation"}) {
    stop_program();
    xvfb.stop();
    return start(std::move(args));
  }

  Session& s() { return *session; }

  testing::TempDir tmp;
  fs::path home, data;
  std::vector<std::string> env;
  std::string binary = ZINDO_DESKTOP_BIN;  // what the driver starts (a wrapper may stand here)
  fs::path fbdir;  // where Xvfb keeps its screen as a file, when set (see start_xvfb)
  std::string display, base;

 private:
  Child xvfb, driver;
  std::unique_ptr<Session> session;
};

}  // namespace zindo::e2e
