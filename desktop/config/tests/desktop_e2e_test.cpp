// Drives the real zindo-desktop under Xvfb through WebKitWebDriver: the window opens at its
// configured size, a workspace created through the page lands in the list and the database,
// a pop-out pane window is refused a main-window command, and a screenshot is kept.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"
#include "desktop/config/tests/display_support.hpp"

namespace zindo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The fixed key under which the WebDriver standard returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A child process this test started; ended by its own pid.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, int fd3 = -1)
      : pid_(testing::spawn_process(std::move(argv), env, fd3)) {}
  // Takes over a process that is already running, as start_xvfb hands back only a pid.
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { stop(); }
  void stop() {
    testing::stop_process(pid_);
    // The destructor calls stop() again after an explicit stop; by then the old pid may belong to
    // another process, so it is forgotten.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed before returning so that the driver can bind the same port.
int free_port() {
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

// libcurl may deliver a body in several pieces, so each is appended. Returning anything other than
// n * m would abort the transfer.
size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// One WebDriver HTTP call; the parsed JSON body, or null when the driver is not reachable.
Json http(const std::string& method, const std::string& url, const Json& body = nullptr) {
  CURL* c = curl_easy_init();
  std::string out, in = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and does not copy the data, so in must live until the transfer is
  // done.
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, in.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  // Parsing does not throw: a malformed body gives a discarded value, which is not null, so null
  // stays reserved for a failed transfer.
  return Json::parse(out, nullptr, false);
}

// Polls every 100 ms and checks once more after the limit, so a condition that turned true during
// the last sleep still counts.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class Session {
 public:
  explicit Session(std::string base) : base_(std::move(base)) {}
  bool start(const Json& caps) {
    Json r = http("POST", base_ + "/session", caps);
    if (!r.is_object() || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << "no session: " << r.dump();
      return false;
    }
    id_ = r["value"]["sessionId"];
    return true;
  }
  // Ends the session when a failed assertion leaves the test early; after end() the id is empty
  // and nothing is sent.
  ~Session() {
    if (!id_.empty()) http("DELETE", url(""));
  }
  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // WebDriver wants a JSON object in every POST, so a missing body becomes {}.
    return http(method, url(path), body.is_null() && method == "POST" ? Json::object() : body)
        .value("value", Json());
  }
  // Runs a promise-returning expression in the current window; its settled value or error.
  Json run(const std::string& expr) {
    // The driver passes its completion callback as the last argument. Starting the expression
    // inside then() turns a synchronous throw into an "err" reply too, and undefined becomes null
    // because JSON would otherwise drop the "ok" key.
    std::string script =
        "const done = arguments[arguments.length - 1];"
        "Promise.resolve().then(() => " +
        expr +
        ").then(v => done({ok: v === undefined ? null : v}),"
        " e => done({err: String(e)}));";
    return call("POST", "/execute/async", {{"script", script}, {"args", Json::array()}});
  }
  // Returns an empty string when nothing matches, which lets callers poll for an element to
  // appear.
  std::string find(const std::string& css) {
    Json r = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return r.is_object() && r.contains(kElementKey) ? r[kElementKey].get<std::string>() : "";
  }
  void end() {
    if (!id_.empty()) http("DELETE", url(""));
    id_.clear();
  }

 private:
  std::string base_, id_;
};

std::vector<std::string> workspace_names(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  // Opened read-only, so polling before the desktop has created its database does not create an
  // empty one. An unreadable database gives an empty list.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT name FROM workspaces", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

TEST(DesktopEndToEnd, WindowWorkspacesPopoutAndScreenshot) {
  if (!fs::exists(kXvfb) || !fs::exists(kDriver)) {
    // A developer's machine without the tools skips the test; under CI the same lack is a failure,
    // so the test cannot drop out unnoticed.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
      FAIL() << "Xvfb and WebKitWebDriver are needed";
    }
    GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  }
  // Declared first and so destroyed last, after the session, the driver and the display that work
  // with files below it.
  testing::TempDir tmp;
  fs::path home = tmp.path() / "home", data = tmp.path() / "data", repo = tmp.path() / "repo";
  fs::create_directories(home);
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);

  pid_t xvfb_pid = -1;
  std::string display = testing::start_xvfb(xvfb_pid);
  // Owned before the assertion that follows, so the process is stopped even if that fails.
  Child xvfb(xvfb_pid);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  int port = free_port();
  // The driver launches the desktop, which inherits these variables; they keep its data, cache and
  // home inside the temporary directory, where the checks below look.
  Child driver({kDriver, "--port=" + std::to_string(port)},
               {"DISPLAY=:" + display, "HOME=" + home.string(), "ZINDO_DATA_DIR=" + data.string(),
                "XDG_DATA_HOME=" + (home / ".local/share").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "ZINDO_LOG=zindo_desktop_lib=debug,zindo_shell=debug"});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Any answer will do, since null only means that the driver is not listening yet.
  ASSERT_TRUE(wait_until([&] { return !http("GET", base + "/status").is_null(); }))
      << "WebKitWebDriver did not answer";

  Session s(base);
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions",
                    {{"binary", ZINDO_DESKTOP_BIN}, {"args", {"--automation"}}}}}}}}};
  ASSERT_TRUE(s.start(caps));

  // The main window at its configured size, showing our embedded page.
  Json rect = s.call("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1280);
  EXPECT_EQ(rect.value("height", 0), 800);
  EXPECT_EQ(s.call("GET", "/url"), "zindo://localhost/index.html");
  // It cannot be made smaller than its minimum.
  Json small = s.call("POST", "/window/rect", {{"width", 400}, {"height", 300}});
  EXPECT_GE(small.value("width", 0), 880) << small.dump();
  EXPECT_GE(small.value("height", 0), 560) << small.dump();
  // Back to the configured size, which the screenshot further down should show.
  s.call("POST", "/window/rect", {{"width", 1280}, {"height", 800}});
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=new-workspace]").empty(); }));

  // The shell's own commands answer the main window.
  Json own = s.run("window.__ZINDO__.invoke('plugin:app|version')");
  EXPECT_EQ(own.value("ok", Json()), "0.7.50") << own.dump();

  // Events reach the listeners of the page, delivered on the UI thread.
  Json ping = s.run(
      "new Promise(res => window.__ZINDO__.listen('e2e://ping', e => res(e.payload)).then(() =>"
      " window.__ZINDO__.invoke('plugin:event|emit', {event: 'e2e://ping', payload: {n: 1}})))");
  // The page emits only after listen() has settled; an event sent before that could pass with no
  // listener in place.
  EXPECT_EQ(ping.value("ok", Json()), (Json{{"n", 1}})) << ping.dump();

  // The served policy holds: an inline script without a nonce or hash does not run.
  Json inline_ran =
      s.call("POST", "/execute/sync",
             {{"script",
               "const el = document.createElement('script'); el.textContent = 'window.__inl = 1';"
               "document.head.appendChild(el); return window.__inl === undefined"},
              {"args", Json::array()}});
  // An inline script runs as soon as it is inserted, so an undefined variable right afterwards
  // proves that it was blocked.
  EXPECT_EQ(inline_ran, true);

  // A pop-out pane window may not call a command granted to the main window only.
  Json made = s.run(
      "window.__ZINDO__.invoke('plugin:webview|create_webview_window', {options: "
      "{label: 'pane-e2e', url: 'index.html?pane=e2e'}})");
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  std::string main_handle = s.call("GET", "/window");
  std::string pane_handle;
  // The order of the handles is not relied on: whichever differs from the main window's is the new
  // pane.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& h : s.call("GET", "/window/handles")) {
      if (h != main_handle) pane_handle = h;
    }
    return !pane_handle.empty();
  }));
  // Every later command goes to the pane until the switch back below.
  s.call("POST", "/window", {{"handle", pane_handle}});
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=popout]").empty(); }));
  Json refused = s.run("window.__ZINDO__.invoke('plugin:window|maximize')");
  // The label "pane-e2e" matches "pane-*", whose capability lacks core:window:allow-maximize; only
  // the main window's list has it.
  EXPECT_EQ(refused.value("err", Json()), "Command plugin:window|maximize not allowed by ACL")
      << refused.dump();
  // No pane reference names this command, so it shows that a grant arriving through catalogue
  // expansion works from a pane as well.
  Json allowed = s.run("window.__ZINDO__.invoke('plugin:window|internal_toggle_maximize')");
  EXPECT_TRUE(allowed.contains("ok")) << allowed.dump();
  Json not_ours = s.run("window.__ZINDO__.invoke('no_such_command')");
  // The program's own commands pass the access check from any local window, so an unknown name is
  // turned down by the dispatcher, with a different text from the refusal above.
  EXPECT_EQ(not_ours.value("err", Json()), "Command no_such_command not found");
  s.call("POST", "/window", {{"handle", main_handle}});

  // Create a workspace through the page's form.
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace]") + "/click");
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=new-workspace-name]").empty(); }));
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace-name]") + "/value",
         {{"text", "e2e workspace"}});
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace-path]") + "/value",
         {{"text", repo.string()}});
  s.call("POST", "/element/" + s.find("[data-testid=create]") + "/click");
  auto page_error = [&] {
    return s.call("POST", "/execute/sync",
                  {{"script",
                    "const e = document.querySelector('[data-testid=error]');"
                    "return e ? e.textContent : null"},
                   {"args", Json::array()}});
  };
  // An error shown by the page also ends the wait, so a failed creation is reported at once with
  // its text and not after the full limit.
  bool listed = wait_until([&] {
    if (page_error().is_string()) return true;
    Json names = s.call("POST", "/execute/sync",
                        {{"script",
                          "return [...document.querySelectorAll('[data-testid=workspace] "
                          ".workspace-name')].map(e => e.textContent)"},
                         {"args", Json::array()}});
    return names.is_array() &&
           std::find(names.begin(), names.end(), "e2e workspace") != names.end();
  });
  Json error = page_error();
  EXPECT_TRUE(listed && error.is_null()) << "page error: " << error.dump();
  EXPECT_EQ(workspace_names(data / "zindo.db"), std::vector<std::string>{"e2e workspace"});

  // Rename it through the row's form; the new name reaches the store.
  s.call("POST", "/element/" + s.find("[data-testid=workspace] button[title=Rename]") + "/click");
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=rename-input]").empty(); }));
  // The reference is looked up once and used for both steps. Typing appends to what a field holds,
  // so the old name has to be cleared first.
  std::string input = s.find("[data-testid=rename-input]");
  s.call("POST", "/element/" + input + "/clear");
  s.call("POST", "/element/" + input + "/value", {{"text", "renamed"}});
  s.call("POST", "/element/" + s.find("[data-testid=rename-save]") + "/click");
  // The click returns before the rename has been stored, so the database is polled.
  EXPECT_TRUE(wait_until(
      [&] { return workspace_names(data / "zindo.db") == std::vector<std::string>{"renamed"}; }));
  EXPECT_TRUE(wait_until([&] {
    Json names = s.call("POST", "/execute/sync",
                        {{"script",
                          "return [...document.querySelectorAll('[data-testid=workspace] "
                          ".workspace-name')].map(e => e.textContent)"},
                         {"args", Json::array()}});
    return names == Json::array({"renamed"});
  })) << "the list shows the new name";

  // Keep what the main window looked like, once two frames have been painted.
  s.run("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
  Json png = s.call("GET", "/screenshot");
  ASSERT_TRUE(png.is_string());
  // WebDriver returns the screenshot as base64 of a PNG file.
  auto bytes = core::base64_decode(png.get<std::string>());
  ASSERT_TRUE(bytes);
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "desktop-main.png", *bytes);
  EXPECT_TRUE(bytes->starts_with("\x89PNG"));

  // Delete it after the screenshot; the row leaves the list and the store.
  s.call("POST", "/element/" + s.find("[data-testid=delete]") + "/click");
  // The first click only asks for confirmation; the row is removed by the second.
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=confirm-delete]").empty(); }));
  s.call("POST", "/element/" + s.find("[data-testid=confirm-delete]") + "/click");
  EXPECT_TRUE(wait_until([&] { return workspace_names(data / "zindo.db").empty(); }));
  EXPECT_TRUE(wait_until([&] { return s.find("[data-testid=workspace]").empty(); }));

  // A page from anywhere else reaches none of our commands, even by posting to the handler.
  s.call("POST", "/url", {{"url", "data:text/html,<title>elsewhere</title>"}});
  // One command of the program and one of the shell, so both branches of the access check are
  // tried from a foreign origin.
  for (const char* cmd : {"list_workspaces", "plugin:app|version"}) {
    Json r =
        s.run(std::string("window.webkit.messageHandlers.zindo.postMessage(JSON.stringify("
                          "{cmd: '") +
              cmd + "', args: {}})).then(t => JSON.parse(t)).then(a => a.ok ? 'ran' : a.error)");
    // The script resolves with the refusal text, so it is found under "ok"; a command that had
    // been carried out would give 'ran' there.
    EXPECT_EQ(r.value("ok", Json()), std::string("Command ") + cmd + " not allowed by ACL")
        << r.dump();
  }

  // Ending the session needs the driver to answer, so it comes before the driver is stopped. It
  // also clears the id, which keeps the destructor from calling a driver that is gone.
  s.end();
  driver.stop();
  // What the desktop created for itself is owner-only.
  for (const fs::path& p : {data, data / "desktop.log", home / ".local/share/app.zindo.desktop"}) {
    // Masks out the owner's bits: mode 0700 leaves nothing, while 0755 would leave 055 and fail.
    EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << p;
  }
  xvfb.stop();
}

}  // namespace
}  // namespace zindo
