#include "shell/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "shell/gtk_impl.hpp"

namespace zindo::shell {
namespace {

constexpr std::string_view kTarget = "zindo_shell::gtk";

// The script world that alone can reach the "zindo" message handler. Only our relay runs in
// it, and only in a window's top frame, so a frame of another origin cannot post at all.
constexpr const char* kBridgeWorld = "zindo-bridge";

// What starts the bridge's ask for channel data, where a call's message starts with "{".
constexpr std::string_view kPull = "pull?";

// The relay, in the bridge world: takes each call the page's bridge dispatches on the
// document ("zindo:call", detail "<id>\n<message>"), posts it to the handler prefixed with
// the origin of the document it runs in ("<origin>\n<message>"), and dispatches the reply
// back ("zindo:reply", detail "<id>\n" then "r" and the reply or "e" and an error text).
// Details are plain text: they cross between script worlds unchanged, each one copied on the
// way. A long reply to a call dispatched on an element of the document (an ask for channel
// data, a few hundred kilobytes) goes as the text of a node that the reply is dispatched on,
// put in that element for the while: both worlds read the one text the desktop sent.
constexpr std::string_view kRelay = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.zindo;
  const origin = window.location.origin;
  const answer = (id, status, text, at) => {
    if (at && text.length > 4096) {
      const node = document.createTextNode(text);
      at.appendChild(node);
      try {
        node.dispatchEvent(
          new CustomEvent("zindo:reply", { bubbles: true, detail: id + "\n" + status }));
      } finally {
        node.remove();
      }
      return;
    }
    document.dispatchEvent(new CustomEvent("zindo:reply", { detail: id + "\n" + status + text }));
  };
  document.addEventListener("zindo:call", (e) => {
    const detail = String(e.detail);
    const cut = detail.indexOf("\n");
    if (cut < 0) return;
    const id = detail.slice(0, cut);
    const at = e.target instanceof Element && e.target.isConnected ? e.target : null;
    handler.postMessage(origin + "\n" + detail.slice(cut + 1)).then(
      (reply) => answer(id, "r", String(reply), at),
      (err) => answer(id, "e", String(err && err.message || err), null));
  });
})();
)JS";

// The page's side of IPC. Calls go through the relay to the "zindo" message handler, whose
// reply carries {"ok":true,"value":…} or {"ok":false,"error":"text"}; errors reject with the
// plain text.
constexpr std::string_view kBridge = R"JS(
(() => {
  if (window.__ZINDO__) return;
  const listeners = new Map();
  const channels = new Map();
  const calls = new Map();
  let nextChannel = 1;
  let nextCall = 1;
  document.addEventListener("zindo:reply", (e) => {
    const detail = String(e.detail);
    const cut = detail.indexOf("\n");
    const call = calls.get(detail.slice(0, cut));
    if (cut < 0 || !call) return;
    calls.delete(detail.slice(0, cut));
    // A long reply is the text of the node it is dispatched on.
    const node = e.target;
    const text = node instanceof Text ? node.data : detail.slice(cut + 2);
    if (detail[cut + 1] !== "r") return call.reject(text);
    if (call.raw) return call.resolve(text);
    try {
      const answer = JSON.parse(text);
      if (answer.ok) call.resolve(answer.value);
      else call.reject(answer.error);
    } catch (e) {
      call.reject(String(e));
    }
  });
  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("could not encode the arguments of " + cmd + ": " + e);
    }
    const id = String(nextCall++);
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("zindo:call", { detail: id + "\n" + text }));
    });
  };
  const api = {
    invoke,
    async listen(event, fn) {
      const id = await invoke("plugin:event|listen", { event, handler: 0 });
      listeners.set(id, { event, fn });
      return id;
    },
    unlisten(event, id) {
      if (!listeners.delete(id)) return;
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    },
    // A channel's bytes count against the desktop's room for it until the page says it has
    // taken them: at once after `onmessage`, or, for a channel made with `ownTaken`, when the
    // page calls `taken` (bytes still untold when it closes are told then).
    channel(onmessage, ownTaken) {
      const id = nextChannel++;
      channels.set(id, { fn: onmessage, own: !!ownTaken, untold: 0 });
      return { id, wire: "__CHANNEL__:" + id };
    },
    closeChannel(id) {
      const c = channels.get(id);
      channels.delete(id);
      if (c && c.untold > 0) tell(id, c.untold);
    },
    taken(id, bytes) {
      const c = channels.get(id);
      if (!c || !c.own) return;
      const n = Math.min(c.untold, bytes);
      c.untold -= n;
      tell(id, n);
    },
    _emit(event, payloadJson) {
      const payload = JSON.parse(payloadJson);
      for (const [id, l] of listeners) {
        if (l.event === event) {
          try { l.fn({ event, id, payload }); } catch (e) { console.error(e); }
        }
      }
    },
  };
  // Channel data comes in bulk: asks that the desktop answers when it has bytes for this
  // window, "<answer number>\n" and then, in base64, frames of [channel id, length (both u32,
  // little-endian), bytes]; events come the same way (channel 0), so that they keep their
  // order with the data. What the page has taken rides on the next ask, or on a note of its
  // own (a fetch) while an ask waits, and so does how far it has got with the answers.
  const told = new Map();
  let pulling = false;
  let noting = false;
  // Answers are numbered by the desktop in the order it filled them; every one up to
  // `next - 1` has been handed on, and every quiet one up to `hadQuiet`.
  let next = 1;
  let hadQuiet = 0;
  const query = (lane) => {
    const q = ["seen=" + (next - 1), "had=" + hadQuiet];
    if (lane) q.push("lane=" + lane);
    if (told.size) q.push("taken=" + [...told].map(([id, n]) => id + ":" + n).join(","));
    told.clear();
    return q.join("&");
  };
  // Asks are dispatched on an element of their own, hidden at the end of the document, in
  // which their answers come (see the relay); on the document while it has no element.
  const port = document.createElement("zindo-port");
  port.hidden = true;
  const ask = (lane) =>
    new Promise((resolve, reject) => {
      const id = String(nextCall++);
      calls.set(id, { resolve, reject, raw: true });
      if (!port.isConnected) document.documentElement?.appendChild(port);
      const at = port.isConnected ? port : document;
      at.dispatchEvent(new CustomEvent("zindo:call", {
        bubbles: true, detail: id + "\npull?" + query(lane) }));
    });
  const decode = Uint8Array.fromBase64
    ? (s) => Uint8Array.fromBase64(s)
    : (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
  const url = (path) => new URL(path, location.href).href;
  const note = () => {
    if (noting || !told.size) return;
    noting = true;
    fetch(url("/__zindo/taken?" + query()), { cache: "no-store" })
      .catch(() => {})
      .then(() => { noting = false; note(); });
  };
  const tell = (id, n) => {
    if (n <= 0) return;
    told.set(id, (told.get(id) || 0) + n);
    if (pulling) queueMicrotask(note);
  };
  const text = new TextDecoder();
  const deliver = (buf) => {
    const view = new DataView(buf);
    for (let at = 0; at + 8 <= buf.byteLength;) {
      const id = view.getUint32(at, true);
      const n = view.getUint32(at + 4, true);
      const bytes = new Uint8Array(buf, at + 8, Math.min(n, buf.byteLength - at - 8));
      at += 8 + n;
      if (id === 0) {
        // An event, in its place among the channels' data: "name\npayload".
        const t = text.decode(bytes);
        const cut = t.indexOf("\n");
        try {
          if (cut > 0) api._emit(t.slice(0, cut), t.slice(cut + 1));
        } catch (e) { console.error(e); }
        continue;
      }
      const c = channels.get(id);
      if (!c) {
        told.set(id, (told.get(id) || 0) + n);
        continue;
      }
      if (c.own) c.untold += n;
      else told.set(id, (told.get(id) || 0) + n);
      try { c.fn(bytes); } catch (e) { console.error(e); }
    }
  };
  // Two asks of the main lane wait at once, so that the desktop fills the next answer while
  // the page still receives the last; their answers are handed on in order whichever
  // arrives first. One ask of the quiet lane waits beside them: the desktop answers it with
  // quiet channels' frames (an echo) that may go ahead of the main answers still on their way,
  // so it is handed on as soon as it arrives, and its place in the order is kept (null).
  const kPulls = 2;
  const early = new Map();
  let gapTimer = 0;
  const flush = () => {
    for (let b; (b = early.get(next)) !== undefined; next++) {
      early.delete(next);
      if (b) deliver(b);
    }
    // A later answer is held only while the one before it may still come: one that a failed
    // ask lost never does, so when a second passes with no progress the held ones go on
    // without it.
    if (!gapTimer && [...early.values()].some((b) => b)) {
      const waited = next;
      gapTimer = setTimeout(() => {
        gapTimer = 0;
        if (next === waited && early.size && !early.has(next)) next = Math.min(...early.keys());
        flush();
      }, 1000);
    }
  };
  const pull = async (lane) => {
    for (;;) {
      let buf;
      let seq = 0;
      try {
        const text = await ask(lane);
        const cut = text.indexOf("\n");
        seq = Number(text.slice(0, cut)) || 0;
        buf = decode(text.slice(cut + 1)).buffer;
      } catch (e) {
        // The page is going, or an answer was lost with what it carried.
        await new Promise((r) => setTimeout(r, 100));
        seq = 0;
      }
      if (seq > 0 && lane) {
        deliver(buf);
        hadQuiet = Math.max(hadQuiet, seq);
        if (seq >= next) early.set(seq, null);
      } else if (seq > 0 && seq < next) {
        // One that comes after it was given up for is still shown, late rather than never.
        deliver(buf);
      } else if (seq > 0) early.set(seq, buf);
      flush();
    }
  };
  const start = () => {
    if (pulling) return;
    pulling = true;
    for (let i = 0; i < kPulls; i++) void pull();
    void pull("quiet");
    note();
  };
  Object.defineProperty(window, "__ZINDO__", { value: Object.freeze(api) });
  // The first asks go out once the page has loaded (what is sent meanwhile waits in the
  // outbox); a page whose load never ends still gets its channels after a few seconds.
  if (document.readyState === "complete") start();
  else {
    window.addEventListener("load", start, { once: true });
    setTimeout(start, 3000);
  }
})();
)JS";

struct Posted {
  std::function<void()> f;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->f();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string url = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (impl->channel_request(request, view)) return;
  std::string origin = view ? impl->origin_of(view) : impl->opt.app_origin;
  SchemeResponse r =
      impl->opt.serve ? impl->opt.serve(url, origin) : SchemeResponse{500, "no asset server", {}};
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, v.c_str());
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  impl->on_message(*rec, value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  if (impl->host.on_window) impl->host.on_window({rec->label, WindowEventKind::CloseRequested});
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  bool in = event->focus_change.in;
  if (impl->host.on_window) {
    impl->host.on_window({rec->label, in ? WindowEventKind::Focused : WindowEventKind::Unfocused});
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  std::string label = rec->label;
  {
    std::lock_guard lock(impl->live_mu);
    impl->live.erase(label);
  }
  impl->reset_channels(*rec);
  // The record goes after this handler: GTK still holds the widget while it runs.
  impl->post([impl, label] { impl->windows.erase(label); });
  if (impl->host.on_window) impl->host.on_window({label, WindowEventKind::Destroyed});
  if (label == impl->opt.main_window.label) impl->quit_now(impl->exit_code.load());
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  gtk_widget_destroy(rec->window);
}

gboolean on_first_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  core::log::debug(kTarget, "first frame painted", {{"window", rec->label}});
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  if (rec->label == impl->opt.main_window.label) impl->run_after_first_frame();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // A new page starts with no listeners.
  if (event == WEBKIT_LOAD_COMMITTED) {
    rec->listened.clear();
    auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(view), "zindo"));
    impl->reset_channels(*rec);
  }
  // The frame after the first page has loaded is the one the user first sees filled.
  if (event == WEBKIT_LOAD_FINISHED && !rec->painted) {
    rec->painted = true;
    gtk_widget_add_tick_callback(GTK_WIDGET(view), on_first_frame, rec, nullptr);
  }
}

// The page's title is the window's: the title bar and the task list show what the page says
// (how many agents wait, which pane a pop-out holds). A page without a title keeps the one
// the window opened with.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(rec->window), title);
}

// Our windows show only our own pages. A navigation elsewhere is refused; one the user asked
// for (a link clicked, a window opened from a click) goes to the system's browser when the
// window may open that address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* rec = static_cast<WindowRec*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(rec->view), "zindo"));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  const std::string& own = impl->opt.app_origin;
  bool ours = url_origin(uri) == own || uri.starts_with("blob:" + own + "/");
  // Frames of the page itself (about:blank, srcdoc) load nothing from elsewhere.
  bool inert = uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (ours || inert)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (ours || inert) return TRUE;
  bool asked = webkit_navigation_action_is_user_gesture(action);
  // Only the origin is logged: the rest of an address may carry a token.
  core::log::info(
      kTarget, "navigation away from the application refused",
      {{"window", rec->label}, {"origin", url_origin(uri)}, {"to_browser", asked ? "yes" : "no"}});
  if (asked) impl->open_outside(*rec, uri);
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WindowRec* main = impl->find(impl->opt.main_window.label);
  if (main && !impl->main_handed_to_automation) {
    impl->main_handed_to_automation = true;
    return main->view;
  }
  WindowSpec layout = impl->opt.main_window;
  layout.label = "automation-" + std::to_string(++impl->automation_windows);
  WindowRec* rec = impl->create_window(layout);
  return rec ? rec->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->opt.app.name.c_str());
  webkit_application_info_set_version(info, 0, 7, 50);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// The page is dark (#121212 around it), so GTK's own widgets take the theme's dark variant,
// and the menu bar gets light text on a dark bar: about 15:1, 6:1 for disabled items.
void use_dark_theme() {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "menubar { background-color: #1c1c1c; color: #f4f3ef; }"
                                  "menubar > menuitem { color: #f4f3ef; }"
                                  "menubar > menuitem:disabled { color: #9a9a96; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto host_start = scheme_end + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  return std::string(url.substr(0, host_end));
}

void GtkShell::Impl::post(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(f)}, free_posted);
}

WindowRec* GtkShell::Impl::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

std::string GtkShell::Impl::origin_of(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? url_origin(uri) : std::string();
}

void GtkShell::Impl::quit_now(int code) {
  exit_code = code;
  if (loop_running.exchange(false)) gtk_main_quit();
}

WindowRec* GtkShell::Impl::create_window(const WindowSpec& layout, bool show) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = layout.label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The relay first: it listens before the page's bridge can dispatch a call.
  std::string relay(kRelay), bridge(kBridge);
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay_script);
  webkit_user_script_unref(relay_script);
  WebKitUserScript* user_script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zindo",
                                                                         kBridgeWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, opt.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  rec->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, "settings",
      settings, "is-controlled-by-automation", opt.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_set_data(G_OBJECT(rec->view), "zindo", this);
  g_signal_connect(ucm, "script-message-with-reply-received::zindo",
                   G_CALLBACK(on_message_with_reply), rec.get());

  GdkRGBA bg;
  if (!gdk_rgba_parse(&bg, layout.background.c_str())) gdk_rgba_parse(&bg, "#121212");
  webkit_web_view_set_background_color(rec->view, &bg);

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(rec->window);
  // The window manager draws the title bar here, so a hidden title would leave it blank:
  // the title always shows, the application's name when the layout names none.
  gtk_window_set_title(win, layout.title.empty() ? opt.app.name.c_str() : layout.title.c_str());
  gtk_window_set_default_size(win, layout.width, layout.height);
  gtk_window_set_resizable(win, layout.resizable);
  if (layout.min_width || layout.min_height) {
    GdkGeometry hints{};
    hints.min_width = layout.min_width.value_or(1);
    hints.min_height = layout.min_height.value_or(1);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + layout.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(rec->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  rec->menubar_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), rec->menubar_slot, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(rec->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(rec->window), box);

  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), rec.get());
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus), rec.get());
  g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus), rec.get());
  g_signal_connect(rec->view, "close", G_CALLBACK(on_view_close), rec.get());
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec.get());
  g_signal_connect(rec->view, "notify::title", G_CALLBACK(on_title_changed), rec.get());
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), rec.get());

  WindowRec* out = rec.get();
  {
    std::lock_guard lock(live_mu);
    live.insert(layout.label);
  }
  windows[layout.label] = std::move(rec);
  if (layout.label == opt.main_window.label) install_menu(*out);

  std::string url = opt.app_origin + "/" + layout.url;
  webkit_web_view_load_uri(out->view, url.c_str());
  if (show) show_window(*out);
  return out;
}

void GtkShell::Impl::show_window(WindowRec& rec) {
  gtk_widget_show_all(rec.window);
  gtk_widget_grab_focus(GTK_WIDGET(rec.view));
}

void GtkShell::Impl::on_message(WindowRec& rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  // "<origin>\n<message>": the relay names the origin of the document that sent the call.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string posted = raw ? raw : "";
  g_free(raw);
  std::size_t cut = posted.find('\n');
  // An ask for channel data is the bridge's own, "<origin>\n<kPull><query>": it is held until
  // there are bytes for it.
  if (cut != std::string::npos && std::string_view(posted).substr(cut + 1).starts_with(kPull)) {
    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    channel_pull(rec, std::string_view(posted).substr(cut + 1 + kPull.size()), HeldPull{reply, js});
    return;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  auto deliver = [this, reply, js](Answer a) {
    auto finish = [reply, js, a = std::move(a)] {
      // The answer's JSON goes to the page as it was written: its keys keep their order.
      // It is only checked, so that a broken body cannot break the page's reader.
      std::string text;
      if (a.ok) {
        bool valid = !a.body.empty() && core::Json::accept(a.body);
        text = "{\"ok\":true,\"value\":" + (valid ? a.body : std::string("null")) + "}";
      } else {
        text = "{\"ok\":false,\"error\":" +
               core::Json(a.body).dump(-1, ' ', false, core::Json::error_handler_t::replace) + "}";
      }
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    post(std::move(finish));
  };

  Request request;
  request.respond = Responder(deliver);
  auto msg = cut == std::string::npos ? std::nullopt
                                      : read_message(std::string_view(posted).substr(cut + 1));
  request.caller = {rec.label, cut == std::string::npos ? std::string() : posted.substr(0, cut)};
  if (!msg) {
    request.respond.err(std::string(kMalformedMessage));
    return;
  }
  request.cmd = std::move(msg->cmd);
  request.args = std::move(msg->args);

  auto decision = opt.access.decide
                      ? opt.access.decide(request.cmd, request.caller)
                      : core::Result<bool>(core::fail("no access check is installed"));
  if (!decision) {
    request.respond.err(decision.error().message);
    return;
  }
  if (*decision) {
    if (!host.dispatch || !host.dispatch(request)) {
      request.respond.err(command_not_found(request.cmd));
    }
    return;
  }
  shell_command(rec, request);
}

void GtkShell::Impl::emit_now(const std::string& event, const std::string& payload_json,
                              const std::optional<std::string>& target) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(live_mu);
    for (const auto& label : live)
      if (!target || label == *target) labels.push_back(label);
  }
  std::string body = event + "\n" + payload_json;
  for (const auto& label : labels)
    queue_frame(label, 0,
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

GtkShell::GtkShell(Host host, GtkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->host = std::move(host);
  impl_->opt = std::move(options);
}

GtkShell::~GtkShell() = default;

bool GtkShell::init(int* argc, char*** argv) {
  return gtk_init_check(argc, argv);
}

int GtkShell::run(std::function<void()> on_ready) {
  Impl& i = *impl_;
  // Local storage, caches and cookies live in folders named after the application.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + i.opt.app.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + i.opt.app.identifier;
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  g_mkdir_with_parents(cache_dir.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  i.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(i.context);
  webkit_web_context_register_uri_scheme(i.context, i.opt.scheme.c_str(), on_scheme_request, &i,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, i.opt.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, i.opt.scheme.c_str());
  if (i.opt.automation) {
    webkit_web_context_set_automation_allowed(i.context, TRUE);
    g_signal_connect(i.context, "automation-started", G_CALLBACK(on_automation_started), &i);
  }
  if (!i.opt.icon_rgba.empty()) {
    GBytes* px = g_bytes_new(i.opt.icon_rgba.data(), i.opt.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        px, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(i.opt.icon_width),
        static_cast<int>(i.opt.icon_height), static_cast<int>(i.opt.icon_width * 4));
    GList* list = g_list_append(nullptr, icon);
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    g_object_unref(icon);
    g_bytes_unref(px);
  }
  i.accel = gtk_accel_group_new();
  i.loop_running = true;
  i.post([this, on_ready = std::move(on_ready)] {
    // The main window's web process starts first and boots while the program sets itself up
    // on this thread; the window shows once the set-up has succeeded, and never after a
    // failed one. Until then the page's calls are answered as made too early.
    WindowRec* main = impl_->create_window(impl_->opt.main_window, false);
    use_dark_theme();
    if (on_ready) on_ready();
    if (!impl_->quit_requested && !impl_->down && impl_->find(impl_->opt.main_window.label) == main)
      impl_->show_window(*main);
  });
  gtk_main();
  i.down = true;
  // Work still waiting for the first frame is not started on the way out.
  if (i.first_frame_timer) g_source_remove(i.first_frame_timer);
  i.first_frame_timer = 0;
  i.after_first_frame.clear();
  // Let queued work (answers, last events) drain without blocking.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return i.exit_code;
}

void GtkShell::Impl::run_after_first_frame() {
  first_frame_seen = true;
  if (first_frame_timer) g_source_remove(first_frame_timer);
  first_frame_timer = 0;
  auto work = std::move(after_first_frame);
  after_first_frame.clear();
  for (auto& f : work) f();
}

// Start-up work waits for the first frame, but not for ever: a page that never finishes
// loading must not hold it back.
constexpr guint kFirstFrameWaitSeconds = 3;

void GtkShell::after_first_frame(std::function<void()> work) {
  Impl* i = impl_.get();
  if (i->first_frame_seen) return work();
  if (!i->first_frame_timer)
    i->first_frame_timer = g_timeout_add_seconds(
        kFirstFrameWaitSeconds,
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->first_frame_timer = 0;
          impl->run_after_first_frame();
          return G_SOURCE_REMOVE;
        },
        i);
  i->after_first_frame.push_back(std::move(work));
}

void GtkShell::quit(int code) {
  Impl* i = impl_.get();
  // Takes effect at once for the set-up step: no main window opens after a failed start.
  i->quit_requested = true;
  i->exit_code = code;
  i->post([i, code] { i->quit_now(code); });
}

bool GtkShell::restart_requested() const {
  return impl_->restart;
}

bool GtkShell::emit(std::string_view event, std::string payload_json) {
  if (impl_->down) return false;
  // Queued at once, behind the channel data this thread has sent.
  impl_->emit_now(std::string(event), payload_json, std::nullopt);
  return true;
}

namespace {

constexpr std::string_view kTakenPath = "/__zindo/taken";
// One answer carries about this much channel data at most (a larger frame goes alone): a
// page that has just taken a flood's share soon asks again, and a quiet channel's bytes go
// in the next answer. An answer is coded, sent and decoded whole, on the UI thread and on
// the page's main thread, so it is kept to a few milliseconds of work on each.
constexpr std::size_t kPullMax = 256u << 10;
// The page keeps this many asks waiting; one more belongs to a page that has gone.
constexpr std::size_t kPullsWaiting = 2;
// An answer of the quiet lane carries this much at most: a few quiet channels' frames.
constexpr std::size_t kQuietMax = 64u << 10;

// What an ask for channel data (or a note of what was taken) tells, in its query
// ("<key>=<value>" items separated by '&'; others are ignored): what the page has taken
// ("taken=<id>:<bytes>,…"), that it has had every answer up to one ("seen=<n>") and every
// quiet answer up to one ("had=<n>"), and whether it is the quiet lane's ask ("lane=quiet").
struct PullQuery {
  std::string_view taken;
  std::uint64_t seen = 0, had = 0;
  bool quiet = false;
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The first item of a list separated by `sep`, which is taken off the list.
std::string_view next_item(std::string_view& list, char sep) {
  auto at = list.find(sep);
  std::string_view item = list.substr(0, at);
  list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  return item;
}

PullQuery parse_pull_query(std::string_view query) {
  PullQuery out;
  while (!query.empty()) {
    std::string_view item = next_item(query, '&');
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "taken") out.taken = value;
    if (key == "seen") out.seen = parse_count(value).value_or(0);
    if (key == "had") out.had = parse_count(value).value_or(0);
    if (key == "lane") out.quiet = value == "quiet";
  }
  return out;
}

// Answers a fetch of the channels' scheme (a note of what was taken), with nothing.
void finish_empty(WebKitURISchemeRequest* request, const std::string& origin) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Answers an ask the desktop held, and lets go of it: "<answer>\n<body in base64>", where
// `answer` numbers an answer that carries data (0 for one that carries none). One string in
// one reply reaches the page as one message, where a fetch's body comes in many small ones,
// each handled on the page's main thread; the page decodes it natively.
void finish_pull(HeldPull pull, std::string_view body = {}, std::uint64_t answer = 0) {
  std::string text = std::to_string(answer) + "\n";
  if (!body.empty()) {
    // Coded in place: the room glib asks for a whole input, for the step and its close.
    std::size_t at = text.size();
    text.resize(at + (body.size() / 3 + 1) * 4 + 4);
    gint state = 0, save = 0;
    char* out = text.data() + at;
    gsize n = g_base64_encode_step(reinterpret_cast<const guchar*>(body.data()), body.size(), FALSE,
                                   out, &state, &save);
    n += g_base64_encode_close(FALSE, out + n, &state, &save);
    text.resize(at + n);
  }
  JSCValue* v = jsc_value_new_string(pull.js, text.c_str());
  webkit_script_message_reply_return_value(pull.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(pull.reply);
  g_object_unref(pull.js);
}

}  // namespace

bool GtkShell::Impl::take_pull_query(const WindowRec& rec, std::string_view text) {
  PullQuery query = parse_pull_query(text);
  // "<id>:<bytes>,<id>:<bytes>…"; a malformed item is ignored.
  std::string_view taken = query.taken;
  while (!taken.empty()) {
    std::string_view item = next_item(taken, ',');
    auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    auto id = parse_count(item.substr(0, colon));
    auto n = parse_count(item.substr(colon + 1));
    if (!id || !n || *id > 0xFFFFFFFFull) continue;
    backlog.release(Channel{rec.label, static_cast<std::uint32_t>(*id)},
                    static_cast<std::size_t>(*n));
  }
  {
    std::lock_guard lock(outbox_mu);
    outbox[rec.label].seen(query.seen, query.had);
  }
  return query.quiet;
}

Outbox::Answer GtkShell::Impl::take_outbox(const std::string& label, bool quiet) {
  std::lock_guard lock(outbox_mu);
  auto it = outbox.find(label);
  if (it == outbox.end()) return {};
  Outbox& box = it->second;
  if (!quiet) return box.take(kPullMax);
  Outbox::Answer answer = box.take_quiet(kQuietMax);
  // A quiet ask left waiting is looked at again when a frame that may be for it comes.
  box.quiet_waiting(answer.body.empty());
  return answer;
}

bool GtkShell::Impl::channel_request(WebKitURISchemeRequest* request, WebKitWebView* view) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path != kTakenPath) return false;
  WindowRec* rec = nullptr;
  for (auto& [label, r] : windows)
    if (view && r->view == view) rec = r.get();
  std::string origin = view ? origin_of(view) : std::string();
  if (!rec) {
    finish_empty(request, origin);
    return true;
  }
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  next_item(uri, '?');
  take_pull_query(*rec, uri);
  finish_empty(request, origin);
  return true;
}

void GtkShell::Impl::channel_pull(WindowRec& rec, std::string_view query, HeldPull pull) {
  if (take_pull_query(rec, query)) {
    // The page keeps one quiet ask: another belongs to a page that has gone.
    if (rec.quiet_pull) finish_pull(*std::exchange(rec.quiet_pull, std::nullopt));
    rec.quiet_pull = pull;
  } else {
    // Answers go in the order the page asked: this one waits behind any still waiting.
    rec.pulls.push_back(pull);
    if (rec.pulls.size() > kPullsWaiting) {
      finish_pull(rec.pulls.front());
      rec.pulls.pop_front();
    }
  }
  deliver_channels(rec.label);
}

void GtkShell::Impl::deliver_channels(const std::string& label) {
  WindowRec* rec = find(label);
  if (!rec) return;
  // The quiet lane first, so that a quiet channel's frames do not go in a flood's answer.
  if (rec->quiet_pull) {
    Outbox::Answer answer = take_outbox(label, true);
    if (!answer.body.empty())
      finish_pull(*std::exchange(rec->quiet_pull, std::nullopt), answer.body, answer.number);
  }
  // Nothing waiting: each answer waits for the next bytes.
  while (!rec->pulls.empty()) {
    Outbox::Answer answer = take_outbox(label, false);
    if (answer.body.empty()) return;
    HeldPull pull = rec->pulls.front();
    rec->pulls.pop_front();
    finish_pull(pull, answer.body, answer.number);
  }
}

void GtkShell::Impl::reset_channels(WindowRec& rec) {
  for (HeldPull pull : rec.pulls) finish_pull(pull);
  rec.pulls.clear();
  if (rec.quiet_pull) finish_pull(*std::exchange(rec.quiet_pull, std::nullopt));
  {
    std::lock_guard lock(outbox_mu);
    outbox.erase(rec.label);
  }
  backlog.release_window(rec.label);
}

bool GtkShell::channel_has_room(const Channel& channel, std::size_t bytes) const {
  return impl_->backlog.has_room(channel, bytes);
}

void GtkShell::when_room(const Channel& channel, std::size_t bytes, std::function<void()> wake) {
  impl_->backlog.when_room(channel, bytes, std::move(wake));
}

bool GtkShell::send_channel(const Channel& channel, std::span<const std::uint8_t> data) {
  if (impl_->down) return false;
  {
    std::lock_guard lock(impl_->live_mu);
    if (!impl_->live.contains(channel.window_label)) return false;
  }
  Impl* i = impl_.get();
  if (data.size() > 0xFFFFFFFFull) return false;
  // A page that stopped reading gets no more than the backlog's limit queued for it.
  if (!i->backlog.reserve(channel, data.size())) return false;
  i->queue_frame(channel.window_label, channel.id, data);
  return true;
}

void GtkShell::Impl::queue_frame(const std::string& label, std::uint32_t id,
                                 std::span<const std::uint8_t> data) {
  bool first = false;
  {
    std::lock_guard lock(outbox_mu);
    first = outbox[label].push(id, data);
  }
  // One wake-up of the UI thread per batch the page has not asked for yet.
  if (first) post([this, label] { deliver_channels(label); });
}

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::None:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

GtkWidget* make_dialog(GtkWindow* parent, const Dialog& d) {
  GtkWidget* w = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(d.kind),
                                        GTK_BUTTONS_NONE, "%s", d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.text.c_str());
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  if (d.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(w), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(w), d.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  return w;
}

struct DialogDone {
  std::function<void(bool)> on_answer;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<DialogDone*>(data);
  auto f = std::move(done->on_answer);
  delete done;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (f) f(response == GTK_RESPONSE_OK);
}

}  // namespace

void GtkShell::show_dialog(Dialog dialog, std::function<void(bool)> on_answer) {
  Impl* i = impl_.get();
  i->post([i, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    WindowRec* main = i->find(i->opt.main_window.label);
    GtkWidget* w = make_dialog(main ? GTK_WINDOW(main->window) : nullptr, dialog);
    g_signal_connect(w, "response", G_CALLBACK(on_dialog_response),
                     new DialogDone{std::move(on_answer)});
    gtk_widget_show_all(w);
  });
}

namespace {

// Loads an icon on the UI thread: a theme name through the default icon theme, an absolute
// file through gdk-pixbuf, scaled to `size` and encoded as PNG.
std::optional<std::string> load_icon_png(const std::string& icon, int size) {
  GdkPixbuf* pixbuf = nullptr;
  if (icon.starts_with('/')) {
    pixbuf = gdk_pixbuf_new_from_file_at_scale(icon.c_str(), size, size, TRUE, nullptr);
  } else if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
    pixbuf =
        gtk_icon_theme_load_icon(theme, icon.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  }
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

}  // namespace

std::optional<std::string> GtkShell::icon_png(std::string_view icon, int size) {
  std::string name(icon);
  if (g_main_context_is_owner(g_main_context_default())) return load_icon_png(name, size);
  auto task = std::make_shared<std::packaged_task<std::optional<std::string>()>>(
      [name, size] { return load_icon_png(name, size); });
  auto answer = task->get_future();
  impl_->post([task] { (*task)(); });
  // A shell that is closing runs no more posted work: give up rather than wait for good.
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

ClipboardRead GtkShell::read_clipboard_image() {
  ClipboardRead out;
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!board) {
    out.error = "the clipboard is not available";
    return out;
  }
  if (!gtk_clipboard_wait_is_image_available(board)) return out;
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(board);
  if (!pixbuf) return out;
  // Pixel rows of a pixbuf may be padded and may lack alpha: copy them out as plain RGBA.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    out.error = "the clipboard's image has an unsupported pixel format";
    return out;
  }
  ClipboardImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row = std::size_t{image.width} * 4;
  image.rgba.reserve(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + row);
  g_object_unref(rgba);
  out.image = std::move(image);
  return out;
}

void GtkShell::show_dialog_blocking(const Dialog& dialog) {
  // The main window is hidden while set-up runs: a dialog of a failed start stands alone.
  WindowRec* main = impl_->find(impl_->opt.main_window.label);
  bool shown = main && gtk_widget_get_visible(main->window);
  GtkWidget* w = make_dialog(shown ? GTK_WINDOW(main->window) : nullptr, dialog);
  gtk_dialog_run(GTK_DIALOG(w));
  gtk_widget_destroy(w);
}

}  // namespace zindo::shell
