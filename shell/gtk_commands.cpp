// The shell's own commands as the GTK shell implements them (one handler per declared
// command; see shell/commands.hpp), and the application menu.
#include <unistd.h>

#include <cstdlib>

#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/gtk_command_handlers.hpp"

namespace zindo::shell {
namespace {

// Responder::ok is given JSON text throughout this code, so plain strings pass through here to
// gain their quotes and escapes: a title of a"b becomes "a\"b".
std::string json_text(const core::Json& j) {
  return j.dump();
}

// Window labels: letters, digits and "-", "/", ":", "_".
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // The ranges are written out, so the result does not depend on the locale as isalnum would.
    // Bytes of non-ASCII letters fall outside them and refuse the label.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Starts `argv` detached; the error is the spawn failure's text.
core::Result<> spawn_detached(const std::vector<std::string>& argv) {
  // The array borrows the strings of argv, which outlive the call, and must end in a null pointer.
  // GLib takes char** but does not change the texts, hence the const_cast.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // The program is looked up in PATH and gets its arguments directly, with no shell to split or
  // expand them. Success means only that it started; its exit status is not reported.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return core::fail(msg);
  }
  return {};
}

// Hands the address to the desktop's default program for its scheme. GLib sets err only on
// failure, and the message is copied before the error is freed.
core::Result<> launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return core::fail(msg);
  }
  return {};
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// What the dialog's answer needs after the command handler has returned. file_dialog allocates it
// and on_file_dialog deletes it.
struct FileDialogDone {
  Responder respond;
  bool multiple = false;
};

// Ends a file dialog: it answers the request, then frees the carried data and drops the dialog's
// reference, so it must run once per dialog.
void on_file_dialog(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<FileDialogDone*>(data);
  // Stays null for a cancelled or closed dialog, which is how the page tells "nothing chosen" from
  // a path.
  core::Json out = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    core::Json list = core::Json::array();
    for (GSList* f = files; f; f = f->next) {
      // The list takes a copy of the name, so the GLib string can be freed right away; the list
      // nodes are freed after the loop.
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // A dialog for several files answers with an array even for a single choice; otherwise the
    // answer is the bare path.
    if (done->multiple) {
      out = list;
    } else if (!list.empty()) {
      out = list[0];
    }
  }
  done->respond.ok(out.dump());
  delete done;
  g_object_unref(dialog);
}

// "CmdOrCtrl+," and the like in GTK's accelerator syntax.
std::optional<std::string> gtk_accelerator(const std::string& keys) {
  // Splits at "+": each part but the last must be a modifier, and the last is the key.
  // "CmdOrCtrl+," first gives "<Control>", then the key ",", which becomes "comma", so the result
  // is "<Control>comma".
  std::string out, key;
  std::size_t start = 0;
  while (start <= keys.size()) {
    // Searching from start + 1 lets a part begin with "+" itself, so a plus sign in the key's
    // place is not taken for a separator.
    std::size_t end = keys.find('+', start + 1);
    if (end == std::string::npos) end = keys.size();
    std::string part = keys.substr(start, end - start);
    start = end + 1;
    if (end == keys.size()) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
        part == "Cmd") {
      out += "<Control>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      out += "<Alt>";
    } else {
      // An unknown modifier refuses the whole accelerator instead of being dropped, which would
      // bind a different key. Names are case-sensitive: "ctrl+K" is refused.
      return std::nullopt;
    }
  }
  // GTK's parser expects key names, not the punctuation characters themselves.
  static const std::map<std::string, std::string> named = {{",", "comma"}, {".", "period"},
                                                           {"/", "slash"}, {";", "semicolon"},
                                                           {"=", "equal"}, {"-", "minus"}};
  if (auto n = named.find(key); n != named.end()) key = n->second;
  out += key;
  guint k = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &k, &mods);
  // GTK reports an unreadable accelerator as key 0. This also catches an empty text and one that
  // ends after its modifiers, such as "Ctrl+".
  if (k == 0) return std::nullopt;
  return out;
}

// The data of one menu item's signal. It holds its own copy of the item, so it stays valid when
// the stored menu bar is replaced.
struct MenuAction {
  GtkShell::Impl* impl;
  MenuItem item;
};

// The view of the active window, else that of the main window, so a menu action still has a target
// when no window of the application is active. Null when there is no main window either; callers
// check for it.
WebKitWebView* focused_view(GtkShell::Impl* impl) {
  for (auto& [label, rec] : impl->windows) {
    if (gtk_window_is_active(GTK_WINDOW(rec->window))) return rec->view;
  }
  WindowRec* main = impl->find(impl->opt.main_window.label);
  return main ? main->view : nullptr;
}

GtkWindow* focused_window(GtkShell::Impl* impl) {
  WebKitWebView* v = focused_view(impl);
  return v ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))) : nullptr;
}

// Custom items go to the host by id; standard ones are carried out here according to their role.
void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  GtkShell::Impl* impl = a->impl;
  const MenuItem& item = a->item;
  if (item.kind == MenuItem::Kind::Custom) {
    if (impl->host.on_menu) impl->host.on_menu(item.id);
    return;
  }
  // The command goes to the web view, which applies it to whatever has the focus inside the page.
  auto edit = [&](const char* command) {
    if (WebKitWebView* v = focused_view(impl)) webkit_web_view_execute_editing_command(v, command);
  };
  switch (item.role) {
    case MenuRole::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), impl->opt.app.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), impl->opt.app.version.c_str());
      gtk_window_set_transient_for(GTK_WINDOW(about), focused_window(impl));
      // Runs a nested main loop until the dialog is closed, so other events are still handled
      // while this call waits.
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
      break;
    }
    case MenuRole::Hide:
    case MenuRole::Minimize:
      if (GtkWindow* w = focused_window(impl)) gtk_window_iconify(w);
      break;
    case MenuRole::CloseWindow:
      // Asks the window to close as its title bar button would, so its delete-event handlers can
      // still step in.
      if (GtkWindow* w = focused_window(impl)) gtk_window_close(w);
      break;
    case MenuRole::Quit:
      impl->quit_now(0);
      break;
    case MenuRole::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuRole::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuRole::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuRole::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuRole::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuRole::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // install_menu leaves these roles out through has_gtk_equivalent, so no item with them is
    // activated.
    case MenuRole::Services:
    case MenuRole::HideOthers:
    case MenuRole::ShowAll:
      break;
  }
}

// GLib calls this when the signal connection goes away, which happens at the latest with the menu
// item; that is what releases the MenuAction.
void free_action(gpointer data, GClosure*) {
  delete static_cast<MenuAction*>(data);
}

// GTK has no services menu and no application-wide hide or show; those items are left out.
bool has_gtk_equivalent(const MenuItem& item) {
  if (item.kind != MenuItem::Kind::Standard) return true;
  return item.role != MenuRole::Services && item.role != MenuRole::HideOthers &&
         item.role != MenuRole::ShowAll;
}

// The text for a standard item without a label of its own. A role without a case gives an empty
// label, so a new role needs an entry here.
const char* standard_label(MenuRole role) {
  switch (role) {
    case MenuRole::About:
      return "About";
    case MenuRole::Services:
      return "Services";
    case MenuRole::Hide:
      return "Hide";
    case MenuRole::HideOthers:
      return "Hide Others";
    case MenuRole::ShowAll:
      return "Show All";
    case MenuRole::Quit:
      return "Quit";
    case MenuRole::Undo:
      return "Undo";
    case MenuRole::Redo:
      return "Redo";
    case MenuRole::Cut:
      return "Cut";
    case MenuRole::Copy:
      return "Copy";
    case MenuRole::Paste:
      return "Paste";
    case MenuRole::SelectAll:
      return "Select All";
    case MenuRole::Minimize:
      return "Minimize";
    case MenuRole::CloseWindow:
      return "Close Window";
  }
  return "";
}

// Standard accelerators that do not steal keys from the page: Ctrl+letter belongs to the
// terminal (Ctrl+W deletes a word, Ctrl+Q resumes output, Ctrl+M is Enter), so closing and
// quitting take Ctrl+Shift as in other terminal programs, and minimising has no key. The
// edit keys stay the page's own, so terminals and inputs keep them.
std::optional<std::string> standard_accelerator(MenuRole role) {
  switch (role) {
    case MenuRole::Quit:
      return "<Control><Shift>q";
    case MenuRole::CloseWindow:
      return "<Control><Shift>w";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Checks the accelerators of the whole bar before storing anything, so a refused bar leaves the
// current menu as it was.
core::Result<> GtkShell::set_menu(const MenuBar& bar) {
  for (const auto& menu : bar.menus) {
    for (const auto& item : menu.items) {
      if (item.accelerator && !gtk_accelerator(*item.accelerator)) {
        return core::fail("invalid accelerator " + *item.accelerator);
      }
    }
  }
  impl_->menu = bar;
  // Without a main window the bar is only stored; install_menu reads it from there when it is
  // called for a window.
  if (WindowRec* main = impl_->find(impl_->opt.main_window.label)) impl_->install_menu(*main);
  return {};
}

// Rebuilds the window's menu bar from the stored menu. The old widgets go first, and with them
// their accelerators and MenuAction data, so a repeated call does not stack a second bar.
void GtkShell::Impl::install_menu(WindowRec& rec) {
  if (!menu || !rec.menubar_slot) return;
  GList* old = gtk_container_get_children(GTK_CONTAINER(rec.menubar_slot));
  // Destroying a child also takes it out of the container. The loop is unaffected because
  // gtk_container_get_children returned a separate list, whose nodes are freed afterwards.
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  gtk_window_add_accel_group(GTK_WINDOW(rec.window), accel);

  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu->menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel);
    bool last_separator = true;  // no separator at the top
    for (const auto& item : sub.items) {
      // Skipped before last_separator changes, so separators on both sides of a left-out item
      // become one: Copy, separator, Services, separator, Quit shows a single line between Copy
      // and Quit.
      if (!has_gtk_equivalent(item)) continue;
      if (item.kind == MenuItem::Kind::Separator) {
        if (!last_separator)
          gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        last_separator = true;
        continue;
      }
      last_separator = false;
      // A label given by the menu wins over the standard text, also for standard items.
      std::string label = item.label ? *item.label : standard_label(item.role);
      GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      // Custom items use their own accelerator, already checked by set_menu. For standard items
      // the key comes from the role alone, and one set on the item is not used.
      std::optional<std::string> accel_text =
          item.kind == MenuItem::Kind::Custom
              ? (item.accelerator ? gtk_accelerator(*item.accelerator) : std::nullopt)
              : standard_accelerator(item.role);
      if (accel_text) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel_text->c_str(), &key, &mods);
        // GTK_ACCEL_VISIBLE shows the key beside the label. The key fires the same "activate"
        // signal as a click, so both end in on_menu_activate.
        gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      // The new MenuAction belongs to the signal connection, which frees it through free_action.
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_activate),
                            new MenuAction{this, item}, free_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(items), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_widget_set_sensitive(top, sub.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(rec.menubar_slot), bar, FALSE, FALSE, 0);
  // New GTK 3 widgets start hidden; this shows the slot and all that was put into it.
  gtk_widget_show_all(rec.menubar_slot);
}

// Opens a link in the system's default program. There is no request to answer here, so a refusal
// or failure appears only in the log; without an access check the link is refused.
void GtkShell::Impl::open_outside(WindowRec& rec, const std::string& url) {
  const std::string cmd = "plugin:opener|open_url";
  // Only the origin of the address is recorded, together with the window the link came from.
  core::log::Fields where = {{"window", rec.label}, {"origin", url_origin(url)}};
  // The refusal text holds the whole address, which may carry a token: not logged.
  if (!opt.access.check_open ||
      !opt.access.check_open(cmd, {rec.label, opt.app_origin}, url, std::nullopt)) {
    core::log::warn("zindo_shell::gtk", "link not allowed to open", std::move(where));
    return;
  }
  if (auto done = launch_uri(url); !done) {
    where.emplace_back("error", done.error().message);
    core::log::warn("zindo_shell::gtk", "link not opened", std::move(where));
  }
}

// ---- the shell's own commands: one handler each, given its decoded arguments ----

namespace {

// The window a window command names by its optional label, else the caller's own.
WindowRec* target_window(ShellCall& c, const std::optional<std::string>& label) {
  // Null when a label is given but no window has it. A wrong label does not fall back to the
  // caller's window, so a command cannot hit the wrong one.
  return label ? c.shell.find(*label) : &c.rec;
}

// Shared frame of the commands that act on a window: find it, run op on it, answer null. A missing
// window is an error and op is not run.
template <class Op>
void window_op(ShellCall& c, const std::optional<std::string>& label, Op op) {
  WindowRec* w = target_window(c, label);
  if (!w) return c.request.respond.err("window not found");
  // op may destroy the window, so w is not used after this call.
  op(GTK_WINDOW(w->window));
  c.request.respond.ok("null");
}

// Like window_op, but the answer is what query returns, which must already be JSON text.
template <class Query>
void window_query(ShellCall& c, const std::optional<std::string>& label, Query query) {
  WindowRec* w = target_window(c, label);
  if (!w) return c.request.respond.err("window not found");
  c.request.respond.ok(query(*w));
}

// GTK measures in logical pixels, while the answer is in device pixels: 560 by 720 at scale factor
// 2 is reported as 1120 by 1440.
void window_size(ShellCall& c, const std::optional<std::string>& label) {
  window_query(c, label, [](WindowRec& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window);
    return json_text({{"width", width * scale}, {"height", height * scale}});
  });
}

// The JSON literals, which need no quoting through json_text.
std::string flag(bool v) {
  return v ? "true" : "false";
}

// Sends the event first and then answers the caller. Without a target, emit_now receives none and
// the event is not addressed to a particular label.
void emit(ShellCall& c, const std::string& event, const core::Json& payload,
          const std::optional<std::string>& target) {
  // A copy, because the conversion on the next line works in place and the payload is const.
  core::Json payload_json = payload;
  core::binary_to_arrays(payload_json);
  c.shell.emit_now(event, payload_json.dump(), target);
  c.request.respond.ok("null");
}

// Opens `target` (a URL or a path) with the named program or the system's default, when the
// desktop's opener check lets the caller open it.
void open_with(ShellCall& c, const std::string& target, const std::optional<std::string>& app,
               bool is_url) {
  const Responder& respond = c.request.respond;
  if (c.shell.opt.access.check_open) {
    auto ok =
        c.shell.opt.access.check_open(c.request.cmd, c.request.caller, target,
                                      app ? std::optional<std::string_view>(*app) : std::nullopt);
    if (!ok) return respond.err(ok.error().message);
  }
  // A named program gets the target unchanged as its single argument. The default program is found
  // by URI, so a path is converted first while a URL goes as it is.
  core::Result<> done =
      app ? spawn_detached({*app, target}) : launch_uri(is_url ? target : file_uri(target));
  if (!done) return respond.err(done.error().message);
  respond.ok("null");
}

// Returns as soon as the dialog is shown; the request stays open until on_file_dialog answers it.
// save takes precedence over directory when both are set.
void file_dialog(ShellCall& c, bool save, bool directory, bool multiple,
                 const std::optional<std::string>& title,
                 const std::optional<std::string>& default_path) {
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string heading = title.value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      heading.c_str(), GTK_WINDOW(c.rec.window), action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (default_path) {
    if (save) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_path->c_str());
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path->c_str());
    }
  }
  // Holds a copy of the responder, since the answer comes after this call has ended. Ownership
  // passes to the response handler.
  auto* done = new FileDialogDone{c.request.respond, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog), done);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// For commands whose work is the desktop's. Once dispatch accepts the request, answering it is no
// longer done here; without a dispatcher, or when it declines, the caller gets the not-found text.
void forward_to_desktop(ShellCall& c) {
  Request& req = c.request;
  if (!c.shell.host.dispatch || !c.shell.host.dispatch(req)) {
    req.respond.err(command_not_found(req.cmd));
  }
}

namespace handlers {

void app_version(ShellCall& c) {
  c.request.respond.ok(json_text(c.shell.opt.app.version));
}
void app_name(ShellCall& c) {
  c.request.respond.ok(json_text(c.shell.opt.app.name));
}
void app_identifier(ShellCall& c) {
  c.request.respond.ok(json_text(c.shell.opt.app.identifier));
}
// The version of the WebKit library loaded at run time, not of the headers used to build the
// program.
void app_shell_version(ShellCall& c) {
  c.request.respond.ok(json_text(std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version())));
}
void app_supports_multiple_windows(ShellCall& c) {
  c.request.respond.ok("true");
}
void app_bundle_type(ShellCall& c) {
  c.request.respond.ok("null");
}

// Counts listeners per event name for this window; the first use of a name starts from zero. The
// returned id comes from one counter for the whole shell, so two windows do not receive the same
// one.
void event_listen(ShellCall& c, const args::event_listen& a) {
  c.rec.listened[a.event]++;
  c.request.respond.ok(std::to_string(c.shell.next_listener++));
}
void event_unlisten(ShellCall& c, const args::event_unlisten& a) {
  if (a.event) {
    // Uses find so that an unknown name adds no entry, and stops at zero so that a surplus call
    // cannot make the count negative. After two listens and one unlisten the count is 1.
    auto it = c.rec.listened.find(*a.event);
    if (it != c.rec.listened.end() && it->second > 0) it->second--;
  }
  c.request.respond.ok("null");
}
void event_emit(ShellCall& c, const args::event_emit& a) {
  emit(c, a.event, a.payload, std::nullopt);
}
void event_emit_to(ShellCall& c, const args::event_emit_to& a) {
  emit(c, a.event, a.payload, a.target);
}

void window_close(ShellCall& c, const args::window_close& a) {
  window_op(c, a.label, gtk_window_close);
}
// Unlike window_close this sends no delete-event, so handlers that could hold back a close are not
// asked.
void window_destroy(ShellCall& c, const args::window_destroy& a) {
  window_op(c, a.label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}
void window_minimize(ShellCall& c, const args::window_minimize& a) {
  window_op(c, a.label, gtk_window_iconify);
}
void window_maximize(ShellCall& c, const args::window_maximize& a) {
  window_op(c, a.label, gtk_window_maximize);
}
void window_set_focus(ShellCall& c, const args::window_set_focus& a) {
  window_op(c, a.label, gtk_window_present);
}
void window_internal_toggle_maximize(ShellCall& c, const args::window_internal_toggle_maximize& a) {
  window_op(c, a.label, [](GtkWindow* w) {
    gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  });
}
void window_set_title(ShellCall& c, const args::window_set_title& a) {
  window_op(c, a.label, [&](GtkWindow* w) { gtk_window_set_title(w, a.value.c_str()); });
}
void window_title(ShellCall& c, const args::window_title& a) {
  window_query(c, a.label, [](WindowRec& w) {
    // GTK returns null for a window without a title; the answer is then an empty string.
    const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
    return json_text(t ? t : "");
  });
}
void window_inner_size(ShellCall& c, const args::window_inner_size& a) {
  window_size(c, a.label);
}
void window_outer_size(ShellCall& c, const args::window_outer_size& a) {
  window_size(c, a.label);
}
void window_scale_factor(ShellCall& c, const args::window_scale_factor& a) {
  window_query(c, a.label,
               [](WindowRec& w) { return std::to_string(gtk_widget_get_scale_factor(w.window)); });
}
void window_is_maximized(ShellCall& c, const args::window_is_maximized& a) {
  window_query(c, a.label,
               [](WindowRec& w) { return flag(gtk_window_is_maximized(GTK_WINDOW(w.window))); });
}
void window_is_focused(ShellCall& c, const args::window_is_focused& a) {
  window_query(c, a.label,
               [](WindowRec& w) { return flag(gtk_window_is_active(GTK_WINDOW(w.window))); });
}
void window_is_visible(ShellCall& c, const args::window_is_visible& a) {
  window_query(c, a.label, [](WindowRec& w) { return flag(gtk_widget_is_visible(w.window)); });
}
// The answer is an array of all labels, including the caller's own.
void window_get_all_windows(ShellCall& c) {
  core::Json labels = core::Json::array();
  for (const auto& [label, r] : c.shell.windows) labels.push_back(label);
  c.request.respond.ok(labels.dump());
}
void window_start_dragging(ShellCall& c) {
  // A title-area drag begun by the page; GTK starts the move from the pointer.
  GdkDisplay* display = gtk_widget_get_display(c.rec.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    int x = 0, y = 0;
    // The move needs the pointer's position on the screen, not within the window. The 1 passed
    // below is the primary mouse button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(c.rec.window), 1, x, y, GDK_CURRENT_TIME);
  }
  // Also answered when no pointer was found and no move began.
  c.request.respond.ok("null");
}

// Each window record holds one view, so the window labels serve as the list of web views too.
void webview_get_all_webviews(ShellCall& c) {
  window_get_all_windows(c);
}
// The page gets null in either case, so it cannot tell from the answer whether developer tools are
// enabled.
void webview_internal_toggle_devtools(ShellCall& c) {
  if (c.shell.opt.devtools) webkit_web_inspector_show(webkit_web_view_get_inspector(c.rec.view));
  c.request.respond.ok("null");
}
// Every check comes before create_window, so a refused request leaves no half-made window behind.
void webview_create_webview_window(ShellCall& c, const args::webview_create_webview_window& a) {
  const Responder& respond = c.request.respond;
  if (!a.label || !valid_label(*a.label)) {
    return respond.err("a window label may hold only letters, digits and - / : _");
  }
  // Labels are the keys by which windows are found, so a second window under the same one could
  // not be told apart.
  if (c.shell.find(*a.label)) {
    return respond.err("a window labelled " + *a.label + " already exists");
  }
  std::string url = a.url.value_or("index.html");
  // Windows load pages of our own origin only.
  if (url.find("://") != std::string::npos || url.starts_with("//")) {
    return respond.err("a window can only load a page of the application");
  }
  while (url.starts_with('/')) url.erase(0, 1);
  // Values the page leaves out take defaults: 560 by 720 in size, at least 360 by 240, the
  // application's name as title and the main window's background.
  WindowSpec layout;
  layout.label = *a.label;
  layout.url = url;
  layout.title = a.title.value_or(c.shell.opt.app.name);
  layout.hidden_title = true;
  layout.width = a.width.value_or(560);
  layout.height = a.height.value_or(720);
  layout.min_width = a.minWidth.value_or(360);
  layout.min_height = a.minHeight.value_or(240);
  layout.background = a.backgroundColor.value_or(c.shell.opt.main_window.background);
  c.shell.create_window(layout);
  respond.ok("null");
}

void clipboard_manager_write_text(ShellCall& c, const args::clipboard_manager_write_text& a) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length is in bytes, as GTK expects, and GTK keeps its own copy of the text.
  gtk_clipboard_set_text(cb, a.text.c_str(), static_cast<gint>(a.text.size()));
  // Offers the text to the desktop's clipboard manager, so that it can outlive this program;
  // otherwise it would vanish when the program ends.
  gtk_clipboard_store(cb);
  c.request.respond.ok("null");
}

void opener_open_url(ShellCall& c, const args::opener_open_url& a) {
  open_with(c, a.url, a.with, true);
}
void opener_open_path(ShellCall& c, const args::opener_open_path& a) {
  open_with(c, a.path, a.with, false);
}
// Opens the folder that contains the item: for "/home/u/a.txt" that is "/home/u". The item itself
// is not selected.
void opener_reveal_item_in_dir(ShellCall& c, const args::opener_reveal_item_in_dir& a) {
  gchar* dir = g_path_get_dirname(a.path.c_str());
  auto done = launch_uri(file_uri(dir));
  g_free(dir);
  if (!done) return c.request.respond.err(done.error().message);
  c.request.respond.ok("null");
}

void dialog_message(ShellCall& c, const args::dialog_message& a) {
  Dialog d;
  d.title = a.title.value_or(c.shell.opt.app.name);
  d.text = a.message.value_or("");
  const std::string kind = a.kind.value_or("");
  // An absent or unknown kind gives a dialog without a kind. The comparison is case-sensitive, so
  // "Error" counts as unknown.
  d.kind = kind == "error"     ? DialogKind::Error
           : kind == "warning" ? DialogKind::Warning
           : kind == "info"    ? DialogKind::Info
                               : DialogKind::None;
  // Without a label from the page, ok_label keeps the value a new Dialog starts with.
  if (a.okLabel) d.ok_label = *a.okLabel;
  d.cancel_label = a.cancelLabel;
  // Copied and then captured by value, so the callback can answer without relying on c, even after
  // this handler has returned.
  auto r = c.request.respond;
  c.shell.self->show_dialog(std::move(d), [r](bool yes) { r.ok(yes ? "true" : "false"); });
}
void dialog_open(ShellCall& c, const args::dialog_open& a) {
  file_dialog(c, false, a.directory, a.multiple, a.title, a.defaultPath);
}
void dialog_save(ShellCall& c, const args::dialog_save& a) {
  file_dialog(c, true, false, false, a.title, a.defaultPath);
}

// The flag is set before quit_now so that it is in place when shutdown begins, and the page gets
// its answer before the program starts to end.
void process_restart(ShellCall& c) {
  c.shell.restart = true;
  c.request.respond.ok("null");
  c.shell.quit_now(0);
}

}  // namespace handlers

}  // namespace zindo::shell
