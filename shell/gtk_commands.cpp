// The shell's own commands as the GTK shell implements them, and the application menu.
// Commands the access check admits but the shell does not offer are refused with the
// not-found text, like any unknown command.
#include <unistd.h>

#include <cstdlib>

#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/gtk_impl.hpp"

namespace zindo::shell {
namespace {

constexpr std::string_view kTarget = "zindo_shell::gtk";

std::string json_text(const core::Json& j) {
  return j.dump();
}

std::optional<std::string> text_arg(const core::Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Window labels: letters, digits and "-", "/", ":", "_".
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Starts `argv` detached; the error is the spawn failure's text.
core::Result<> spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return core::fail(msg);
  }
  return {};
}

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

struct FileDialogDone {
  Responder respond;
  bool multiple = false;
};

void on_file_dialog(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<FileDialogDone*>(data);
  core::Json out = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    core::Json list = core::Json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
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
  std::string out, key;
  std::size_t start = 0;
  while (start <= keys.size()) {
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
      return std::nullopt;
    }
  }
  static const std::map<std::string, std::string> named = {{",", "comma"}, {".", "period"},
                                                           {"/", "slash"}, {";", "semicolon"},
                                                           {"=", "equal"}, {"-", "minus"}};
  if (auto n = named.find(key); n != named.end()) key = n->second;
  out += key;
  guint k = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &k, &mods);
  if (k == 0) return std::nullopt;
  return out;
}

struct MenuAction {
  GtkShell::Impl* impl;
  MenuItem item;
};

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

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  GtkShell::Impl* impl = a->impl;
  const MenuItem& item = a->item;
  if (item.kind == MenuItem::Kind::Custom) {
    if (impl->host.on_menu) impl->host.on_menu(item.id);
    return;
  }
  auto edit = [&](const char* command) {
    if (WebKitWebView* v = focused_view(impl)) webkit_web_view_execute_editing_command(v, command);
  };
  switch (item.role) {
    case MenuRole::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), impl->opt.app.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), impl->opt.app.version.c_str());
      gtk_window_set_transient_for(GTK_WINDOW(about), focused_window(impl));
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
      break;
    }
    case MenuRole::Hide:
    case MenuRole::Minimize:
      if (GtkWindow* w = focused_window(impl)) gtk_window_iconify(w);
      break;
    case MenuRole::CloseWindow:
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
    case MenuRole::Services:
    case MenuRole::HideOthers:
    case MenuRole::ShowAll:
      break;
  }
}

void free_action(gpointer data, GClosure*) {
  delete static_cast<MenuAction*>(data);
}

// GTK has no services menu and no application-wide hide or show; those items are left out.
bool has_gtk_equivalent(const MenuItem& item) {
  if (item.kind != MenuItem::Kind::Standard) return true;
  return item.role != MenuRole::Services && item.role != MenuRole::HideOthers &&
         item.role != MenuRole::ShowAll;
}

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

core::Result<> GtkShell::set_menu(const MenuBar& bar) {
  for (const auto& menu : bar.menus) {
    for (const auto& item : menu.items) {
      if (item.accelerator && !gtk_accelerator(*item.accelerator)) {
        return core::fail("invalid accelerator " + *item.accelerator);
      }
    }
  }
  impl_->menu = bar;
  if (WindowRec* main = impl_->find(impl_->opt.main_window.label)) impl_->install_menu(*main);
  return {};
}

void GtkShell::Impl::install_menu(WindowRec& rec) {
  if (!menu || !rec.menubar_slot) return;
  GList* old = gtk_container_get_children(GTK_CONTAINER(rec.menubar_slot));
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
      if (!has_gtk_equivalent(item)) continue;
      if (item.kind == MenuItem::Kind::Separator) {
        if (!last_separator)
          gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        last_separator = true;
        continue;
      }
      last_separator = false;
      std::string label = item.label ? *item.label : standard_label(item.role);
      GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      std::optional<std::string> accel_text =
          item.kind == MenuItem::Kind::Custom
              ? (item.accelerator ? gtk_accelerator(*item.accelerator) : std::nullopt)
              : standard_accelerator(item.role);
      if (accel_text) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel_text->c_str(), &key, &mods);
        gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_activate),
                            new MenuAction{this, item}, free_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(items), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_widget_set_sensitive(top, sub.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(rec.menubar_slot), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(rec.menubar_slot);
}

void GtkShell::Impl::open_outside(WindowRec& rec, const std::string& url) {
  const std::string cmd = "plugin:opener|open_url";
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

void GtkShell::Impl::shell_command(WindowRec& rec, Request& req) {
  const std::string& cmd = req.cmd;
  const core::Json& args = req.args;
  const Responder& respond = req.respond;
  // The updater plug-in's work (network, files) is the desktop's: handed to its dispatcher.
  if (cmd.starts_with("plugin:updater|")) {
    if (!host.dispatch || !host.dispatch(req)) req.respond.err(command_not_found(cmd));
    return;
  }
  auto target_window = [&]() -> WindowRec* {
    auto label = text_arg(args, "label");
    return label ? find(*label) : &rec;
  };
  auto window_op = [&](auto op) {
    WindowRec* w = target_window();
    if (!w) return respond.err("window not found");
    op(GTK_WINDOW(w->window));
    respond.ok("null");
  };

  if (cmd == "plugin:app|version") return respond.ok(json_text(opt.app.version));
  if (cmd == "plugin:app|name") return respond.ok(json_text(opt.app.name));
  if (cmd == "plugin:app|identifier") return respond.ok(json_text(opt.app.identifier));
  if (cmd == "plugin:app|shell_version") {
    return respond.ok(json_text(std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version())));
  }
  if (cmd == "plugin:app|supports_multiple_windows") return respond.ok("true");
  if (cmd == "plugin:app|bundle_type") return respond.ok("null");

  if (cmd == "plugin:event|listen") {
    auto event = text_arg(args, "event");
    if (!event) return respond.err("invalid args `event` for command `listen`");
    rec.listened[*event]++;
    return respond.ok(std::to_string(next_listener++));
  }
  if (cmd == "plugin:event|unlisten") {
    auto event = text_arg(args, "event");
    if (event && rec.listened[*event] > 0) rec.listened[*event]--;
    return respond.ok("null");
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = text_arg(args, "event");
    if (!event) return respond.err("invalid args `event` for command `emit`");
    std::optional<std::string> target;
    if (cmd == "plugin:event|emit_to") {
      target = text_arg(args, "target");
      if (!target) return respond.err("invalid args `target` for command `emit_to`");
    }
    core::Json payload_json = args.contains("payload") ? args["payload"] : core::Json(nullptr);
    core::binary_to_arrays(payload_json);
    std::string payload = payload_json.dump();
    emit_now(*event, payload, target);
    return respond.ok("null");
  }

  if (cmd == "plugin:window|close") {
    return window_op([](GtkWindow* w) { gtk_window_close(w); });
  }
  if (cmd == "plugin:window|destroy") {
    return window_op([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  }
  if (cmd == "plugin:window|minimize") return window_op(gtk_window_iconify);
  if (cmd == "plugin:window|maximize") return window_op(gtk_window_maximize);
  if (cmd == "plugin:window|set_focus") return window_op(gtk_window_present);
  if (cmd == "plugin:window|internal_toggle_maximize") {
    return window_op([](GtkWindow* w) {
      gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    });
  }
  if (cmd == "plugin:window|set_title") {
    auto title = text_arg(args, "value");
    if (!title) return respond.err("invalid args `value` for command `set_title`");
    return window_op([&](GtkWindow* w) { gtk_window_set_title(w, title->c_str()); });
  }
  if (cmd == "plugin:window|title") {
    WindowRec* w = target_window();
    if (!w) return respond.err("window not found");
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    return respond.ok(json_text(t ? t : ""));
  }
  if (cmd == "plugin:window|inner_size" || cmd == "plugin:window|outer_size") {
    WindowRec* w = target_window();
    if (!w) return respond.err("window not found");
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(w->window);
    return respond.ok(json_text({{"width", width * scale}, {"height", height * scale}}));
  }
  if (cmd == "plugin:window|scale_factor") {
    WindowRec* w = target_window();
    if (!w) return respond.err("window not found");
    return respond.ok(std::to_string(gtk_widget_get_scale_factor(w->window)));
  }
  if (cmd == "plugin:window|is_maximized" || cmd == "plugin:window|is_focused" ||
      cmd == "plugin:window|is_visible") {
    WindowRec* w = target_window();
    if (!w) return respond.err("window not found");
    GtkWindow* gw = GTK_WINDOW(w->window);
    bool v = cmd.ends_with("is_maximized") ? gtk_window_is_maximized(gw)
             : cmd.ends_with("is_focused") ? gtk_window_is_active(gw)
                                           : gtk_widget_is_visible(w->window);
    return respond.ok(v ? "true" : "false");
  }
  if (cmd == "plugin:window|get_all_windows" || cmd == "plugin:webview|get_all_webviews") {
    core::Json labels = core::Json::array();
    for (const auto& [label, r] : windows) labels.push_back(label);
    return respond.ok(labels.dump());
  }
  if (cmd == "plugin:window|start_dragging") {
    // A title-area drag begun by the page; GTK starts the move from the pointer.
    GdkDisplay* display = gtk_widget_get_display(rec.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(rec.window), 1, x, y, GDK_CURRENT_TIME);
    }
    return respond.ok("null");
  }
  if (cmd == "plugin:webview|internal_toggle_devtools") {
    if (opt.devtools) webkit_web_inspector_show(webkit_web_view_get_inspector(rec.view));
    return respond.ok("null");
  }
  if (cmd == "plugin:webview|create_webview_window") {
    const core::Json& o = args.contains("options") ? args["options"] : args;
    auto label = text_arg(o, "label");
    if (!label || !valid_label(*label)) {
      return respond.err("a window label may hold only letters, digits and - / : _");
    }
    if (find(*label)) return respond.err("a window labelled " + *label + " already exists");
    std::string url = text_arg(o, "url").value_or("index.html");
    // Windows load pages of our own origin only.
    if (url.find("://") != std::string::npos || url.starts_with("//")) {
      return respond.err("a window can only load a page of the application");
    }
    while (url.starts_with('/')) url.erase(0, 1);
    WindowSpec layout;
    layout.label = *label;
    layout.url = url;
    layout.title = text_arg(o, "title").value_or(opt.app.name);
    layout.hidden_title = true;
    auto num = [&](const char* k, int dflt) {
      return o.contains(k) && o[k].is_number() ? static_cast<int>(o[k].get<double>()) : dflt;
    };
    layout.width = num("width", 560);
    layout.height = num("height", 720);
    layout.min_width = num("minWidth", 360);
    layout.min_height = num("minHeight", 240);
    layout.background = text_arg(o, "backgroundColor").value_or(opt.main_window.background);
    create_window(layout);
    return respond.ok("null");
  }

  if (cmd == "plugin:clipboard-manager|write_text") {
    auto text = text_arg(args, "text");
    if (!text) return respond.err("invalid args `text` for command `write_text`");
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text->c_str(), static_cast<gint>(text->size()));
    gtk_clipboard_store(cb);
    return respond.ok("null");
  }

  if (cmd == "plugin:opener|open_url" || cmd == "plugin:opener|open_path") {
    bool is_url = cmd.ends_with("open_url");
    auto target = text_arg(args, is_url ? "url" : "path");
    if (!target) {
      return respond.err(std::string("invalid args `") + (is_url ? "url" : "path") +
                         "` for command `" + (is_url ? "open_url" : "open_path") + "`");
    }
    auto app = text_arg(args, "with");
    if (opt.access.check_open) {
      auto ok = opt.access.check_open(cmd, req.caller, *target,
                                      app ? std::optional<std::string_view>(*app) : std::nullopt);
      if (!ok) return respond.err(ok.error().message);
    }
    core::Result<> done =
        app ? spawn_detached({*app, *target}) : launch_uri(is_url ? *target : file_uri(*target));
    if (!done) return respond.err(done.error().message);
    return respond.ok("null");
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg(args, "path");
    if (!path) return respond.err("invalid args `path` for command `reveal_item_in_dir`");
    gchar* dir = g_path_get_dirname(path->c_str());
    auto done = launch_uri(file_uri(dir));
    g_free(dir);
    if (!done) return respond.err(done.error().message);
    return respond.ok("null");
  }

  if (cmd == "plugin:dialog|message") {
    Dialog d;
    d.title = text_arg(args, "title").value_or(opt.app.name);
    d.text = text_arg(args, "message").value_or("");
    auto kind = text_arg(args, "kind").value_or("");
    d.kind = kind == "error"     ? DialogKind::Error
             : kind == "warning" ? DialogKind::Warning
             : kind == "info"    ? DialogKind::Info
                                 : DialogKind::None;
    if (auto ok = text_arg(args, "okLabel")) d.ok_label = *ok;
    if (auto cancel = text_arg(args, "cancelLabel")) d.cancel_label = *cancel;
    auto r = req.respond;
    self->show_dialog(std::move(d), [r](bool yes) { r.ok(yes ? "true" : "false"); });
    return;
  }
  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
    bool save = cmd.ends_with("save");
    bool directory = args.value("directory", false);
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(args, "title").value_or(save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(rec.window), action, nullptr, nullptr);
    bool multiple = !save && args.value("multiple", false);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (auto p = text_arg(args, "defaultPath")) {
      if (save) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), p->c_str());
      } else {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p->c_str());
      }
    }
    auto* done = new FileDialogDone{req.respond, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog), done);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }

  if (cmd == "plugin:process|restart") {
    restart = true;
    respond.ok("null");
    quit_now(0);
    return;
  }

  core::log::debug(kTarget, "shell command not offered", {{"command", cmd}});
  respond.err(command_not_found(cmd));
}

}  // namespace zindo::shell
