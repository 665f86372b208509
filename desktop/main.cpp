// zindo-desktop: the desktop program. The entry hands start-up the GTK/WebKit shell.
#include <cstdio>
#include <cstring>

#include "desktop/config/app_config.hpp"
#include "desktop/lib.hpp"
#include "shell/gtk_shell.hpp"

namespace {

using namespace zindo;

// Hands each call of the start-up interface on to one GtkShell. The shell is held by value, so it
// lives exactly as long as this backend, and a reference taken from shell() must not outlast it.
class GtkBackend final : public desktop::ShellBackend {
 public:
  GtkBackend(shell::Host host, shell::GtkOptions options)
      : shell_(std::move(host), std::move(options)) {}
  shell::Shell& shell() override { return shell_; }
  int run_loop(std::function<void()> on_ready) override { return shell_.run(std::move(on_ready)); }
  void quit(int code) override { shell_.quit(code); }
  core::Result<> set_menu(const shell::MenuBar& bar) override { return shell_.set_menu(bar); }
  void show_dialog_blocking(const shell::Dialog& dialog) override {
    shell_.show_dialog_blocking(dialog);
  }
  bool restart_requested() const override { return shell_.restart_requested(); }
  // The base class would run the work at once; this override leaves the moment to the shell, so
  // slow start-up work doesn't hold up the first page.
  void after_first_frame(std::function<void()> work) override {
    shell_.after_first_frame(std::move(work));
  }

 private:
  shell::GtkShell shell_;
};

// Gives "#rrggbb" in lower-case hex, so 18, 18, 20 becomes "#121214". Those seven characters and
// the final NUL fill the buffer exactly.
std::string css_colour(const desktop::config::Rgba& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // WebDriver tests start the program with this flag; nothing else lets automation in.
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    automation = automation || std::strcmp(argv[i], "--automation") == 0;
  // init gets both arguments by address and may change them, so the flag is looked for beforehand,
  // and start-up below receives what init leaves.
  if (!shell::GtkShell::init(&argc, &argv)) {
    std::fputs("zindo: cannot open a display; zindo-desktop needs a graphical session\n", stderr);
    return 1;
  }
  // The callbacks built here keep pointers into ctx, so the context must outlive the backend that
  // is returned.
  return desktop::run(
      argc, argv, [automation](shell::Host host, const desktop::config::AppContext& ctx) {
        // The configuration must list at least one window; the first one becomes the main window.
        const auto& w = ctx.config.windows.front();
        shell::GtkOptions o;
        o.scheme = std::string(desktop::config::kAppScheme);
        o.app_origin = std::string(desktop::config::kAppOrigin);
        const desktop::config::AssetTable* assets = ctx.assets;
        std::optional<std::string> csp = ctx.config.security.csp;
        // The policy text is copied into the closure, so the view made for each request points at
        // storage the closure owns.
        o.serve = [assets, csp](std::string_view url, std::string_view origin) {
          auto r = desktop::config::serve_asset(
              *assets, url, origin, csp ? std::optional<std::string_view>(*csp) : std::nullopt);
          return shell::SchemeResponse{r.status, std::move(r.body), std::move(r.headers)};
        };
        const desktop::config::AccessAuthority* authority = &ctx.authority;
        o.access.decide = [authority](std::string_view cmd,
                                      const shell::Caller& caller) -> core::Result<bool> {
          auto d = authority->decide(cmd, caller.window_label, caller.window_label,
                                     desktop::config::classify_origin(caller.origin));
          if (!d) return std::unexpected(d.error());
          // The value tells whether the command is one of the program's own; a refusal travels as
          // the error instead.
          return d->own_command;
        };
        o.access.check_open = [authority](std::string_view cmd, const shell::Caller& caller,
                                          std::string_view target,
                                          std::optional<std::string_view> app) -> core::Result<> {
          // The command itself must be granted before its target is looked at. Then the name's
          // ending picks the check: a command not ending in "open_url" has its target checked as a
          // path.
          auto d = ZTRY(authority->decide(cmd, caller.window_label, caller.window_label,
                                          desktop::config::classify_origin(caller.origin)));
          return cmd.ends_with("open_url") ? authority->check_open_url(d, target, app)
                                           : authority->check_open_path(d, target, app);
        };
        o.app = {ctx.config.product_name, ctx.config.version, ctx.config.identifier};
        // The values are matched by position, so their order must follow the struct's fields;
        // swapping two strings would still compile. The casts drop any fraction, and an absent
        // minimum stays absent instead of becoming 0.
        o.main_window = {
            w.label,
            w.url,
            w.title,
            static_cast<int>(w.width),
            static_cast<int>(w.height),
            w.min_width ? std::optional<int>(static_cast<int>(*w.min_width)) : std::nullopt,
            w.min_height ? std::optional<int>(static_cast<int>(*w.min_height)) : std::nullopt,
            css_colour(w.background_color),
            w.hidden_title,
            w.resizable};
        o.icon_width = ctx.default_icon.width;
        o.icon_height = ctx.default_icon.height;
        o.icon_rgba = ctx.default_icon.rgba;
        o.automation = automation;
#ifndef NDEBUG
        o.devtools = true;
#endif
        return std::make_unique<GtkBackend>(std::move(host), std::move(o));
      });
}
