/*
 * Starts the desktop program, runs its window and cleans up afterwards. The run function prepares
 * the data folder and log, may hand over to a relaunched copy, builds the application context on a
 * large stack and enters the backend's loop, which calls on_setup. Setup opens the database into
 * the shared state, sets the menu and puts background work off until the first frame. Once the
 * loop ends, pending HTTP requests are cancelled and the container cleanup gets a limited wait.
 * The shell callbacks reach the Application by reference, so it must be filled before the loop can
 * deliver anything.
 */
#include "desktop/lib.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "core/db.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/provenance.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/bundle.hpp"
#include "desktop/commands.hpp"
#include "desktop/events.hpp"
#include "desktop/graph.hpp"
#include "desktop/hooks.hpp"
#include "desktop/hooks_watcher.hpp"
#include "kg/embed.hpp"
#include "pty/container.hpp"
#include "pty/egress.hpp"
#include "pty/lib.hpp"
#include "pty/themes.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zindo_desktop_lib";

// Unset and not valid UTF-8 look the same to callers: both give no value.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool blank(std::string_view s) {
  return core::trim_ascii(s).empty();
}

// The directory is resolved before the log is open, so its outcome is kept and reported from here
// once open_log has run.
void log_migration_outcome() {
  const auto& out = core::paths::shared_data_dir_outcome();
  using Kind = core::paths::Migration::Kind;
  std::string dir = out.dir.string();
  switch (out.migration.kind) {
    case Kind::NotNeeded:
      break;
    case Kind::Moved:
      core::log::info(kTarget, "migrated ~/.kestomar to ~/.zindo", {{"dir", dir}});
      break;
    case Kind::Copied:
      core::log::info(kTarget,
                      "copied ~/.kestomar to ~/.zindo; the old directory was left in place and "
                      "can be removed by hand",
                      {{"dir", dir}});
      break;
    case Kind::Failed:
      core::log::warn(kTarget,
                      "could not migrate ~/.kestomar to ~/.zindo; still reading the old location",
                      {{"dir", dir}, {"error", out.migration.message}});
      break;
  }
  // Checked apart from the migration kind, because the database rename can fail whatever became of
  // the directory.
  if (out.db_rename_error) {
    core::log::warn(kTarget, "could not rename kestomar.db to zindo.db; opening the old name",
                    {{"error", *out.db_rename_error}});
  }
}

// Starts `exe` with this process's arguments minus the first; does not wait.
core::Result<> relaunch(const fs::path& exe, int argc, char** argv) {
  std::vector<std::string> args = {exe.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The new instance shares this one's terminal and group, and none of its descriptors.
  core::process::Options options;
  options.inherit_stdin = true;
  options.out = core::process::Stream::Inherit;
  options.err = core::process::Stream::Inherit;
  options.own_group = false;
  ZTRY(core::process::spawn(args, options));
  return {};
}

// Lives on the stack of run_on_big_stack, which joins the thread before returning, so the raw
// pointers stay good for as long as the thread uses them.
struct BigStackJob {
  const std::function<void()>* f;
  std::exception_ptr error;
};

void* big_stack_entry(void* p) {
  auto* job = static_cast<BigStackJob*>(p);
  try {
    (*job->f)();
  } catch (...) {
    // An exception leaving a thread's entry function would end the process, so it is stored and
    // rethrown in the calling thread.
    job->error = std::current_exception();
  }
  return nullptr;
}

// The state over the opened pool and the queue-images folder.
template <class S = AppState, class P>
std::shared_ptr<S> make_state(P pool, fs::path queue_images) {
  // S is a template parameter so that the branch not taken is discarded and need not compile. A
  // state with a (pool, path) constructor is built directly; otherwise it is default-built and its
  // members are filled in, `db` only if the pool can be assigned to it.
  if constexpr (std::is_constructible_v<S, P, fs::path>) {
    return std::make_shared<S>(std::move(pool), std::move(queue_images));
  } else {
    auto state = std::make_shared<S>();
    state->queue_images = std::move(queue_images);
    if constexpr (requires { state->db = std::move(pool); }) state->db = std::move(pool);
    return state;
  }
}

std::string fatal_dialog_text(const std::string& error) {
  return "zindo could not open its workspace database.\n\n" + error + "\n\nIt lives in " +
         data_dir().string() +
         ". Quitting any other copy of zindo and reopening usually clears this.";
}

}  // namespace

fs::path data_dir() {
  auto value = env_text("ZINDO_DATA_DIR");
  // The second name counts only when the first is unset or not UTF-8. A first value of three
  // spaces is blank and leads straight to the shared directory.
  if (!value) value = env_text("KESTOMAR_DATA_DIR");
  if (value && !blank(*value)) return fs::path(*value);
  return core::paths::shared_data_dir();
}

void rotate_log(const fs::path& dir) {
  std::error_code ec;
  fs::path log = dir / kLogFile;
  auto size = fs::file_size(log, ec);
  // A missing log gives an error code and there is nothing to rotate; a log of exactly the limit
  // stays.
  if (ec || size <= kLogRotateBytes) return;
  // The rename replaces an earlier desktop.log.1, so one old log is kept. It must precede
  // open_log, as an open descriptor would follow the renamed file.
  fs::rename(log, dir / "desktop.log.1", ec);
}

bool open_log(const fs::path& dir) {
  fs::path log = dir / kLogFile;
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);
  // The descriptor is left open because the sink goes on writing through it.
  core::log::init(core::log::Filter::from_env(kLogFilterVariable, kDefaultLogFilter),
                  core::log::fd_sink(fd));
  return true;
}

// The folders are made before the pool, since the database lives inside the first. The first
// failing step returns its error, which on_setup shows in a dialog.
core::Result<std::shared_ptr<AppState>> init_state() {
  fs::path dir = data_dir();
  ZTRY(create_private_dirs(dir));
  fs::path db_path = core::paths::db_path_in(dir);
  fs::path queue = dir / "queue-images";
  ZTRY(create_private_dirs(queue));
  auto pool = ZTRY(core::db::init_pool(db_path));
  return make_state(std::move(pool), std::move(queue));
}

shell::MenuBar menu_bar() {
  using shell::MenuItem;
  using shell::MenuRole;
  // Settings is the one custom item, known by its id; the others are separators or name a standard
  // role.
  shell::Submenu app{
      "zindo",
      {MenuItem::standard(MenuRole::About, "About zindo"), MenuItem::separator(),
       MenuItem::custom("settings", "Settings\u2026", "CmdOrCtrl+,"), MenuItem::separator(),
       MenuItem::standard(MenuRole::Services), MenuItem::separator(),
       MenuItem::standard(MenuRole::Hide), MenuItem::standard(MenuRole::HideOthers),
       MenuItem::standard(MenuRole::ShowAll), MenuItem::separator(),
       MenuItem::standard(MenuRole::Quit, "Quit zindo")}};
  shell::Submenu edit{
      "Edit",
      {MenuItem::standard(MenuRole::Undo), MenuItem::standard(MenuRole::Redo),
       MenuItem::separator(), MenuItem::standard(MenuRole::Cut), MenuItem::standard(MenuRole::Copy),
       MenuItem::standard(MenuRole::Paste), MenuItem::standard(MenuRole::SelectAll)}};
  shell::Submenu window{
      "Window",
      {MenuItem::standard(MenuRole::Minimize), MenuItem::standard(MenuRole::CloseWindow)}};
  return {{std::move(app), std::move(edit), std::move(window)}};
}

core::Result<> build_menu(ShellBackend& backend) {
  return backend.set_menu(menu_bar());
}

core::Result<> on_setup(Application& application) {
  auto state = init_state();
  if (!state) {
    core::log::error(kTarget, "could not initialize state", {{"error", state.error().message}});
    application.backend.show_dialog_blocking(
        {"zindo can't start", fatal_dialog_text(state.error().message), shell::DialogKind::Error});
    // Setup reports success after this call. Returning the error instead would make run's setup
    // callback log it again and exit with 101 in place of 1.
    application.exit(1);
    return {};
  }
  // Sessions a previous run left open end before any command can start a pane.
  if ((*state)->db) core::provenance::close_orphans(*(*state)->db);
  application.app.state = std::move(*state);
  ZTRY(build_menu(application.backend));
  // Nothing below is needed to show the page, and the reaper's docker commands and the
  // hooks' file work would compete with the page's first load.
  App app = application.app;
  // The lambda holds its own copy of App, taken after the state was set, so the background work
  // sees the opened state.
  application.backend.after_first_frame([app]() mutable {
    graph::spawn_auto_backup(app.runtime, std::string(graph::kLocalKey));
    start_background_work(app);
  });
  return {};
}

void reap_orphans_at_startup() {
  auto docker = pty::container::docker_path();
  if (!docker) return;
  pty::container::reap_orphan_panes(docker->string());
  pty::egress::reap_orphan_proxies(docker->string());
}

void reap_owned_at_exit() {
  if (auto docker = pty::container::docker_path()) {
    pty::container::reap_owned_panes(docker->string());
  }
}

void start_background_work(App& app) {
  const auto places = hooks::Places::current();
  hooks::refresh_installed(places);
  hooks::ensure_grok(places);
  hooks::spawn_watcher(app);
  try {
    // Docker commands can be slow, so they get a detached thread. The function takes no arguments
    // and borrows nothing from this call, which may return first.
    std::thread(reap_orphans_at_startup).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  if (auto themes = pty::themes::install_host(); !themes) {
    core::log::warn(kTarget, "failed to install Claude Code themes: " + themes.error().message);
  }
}

void on_run_event(App&, RunEvent event) {
  if (event != RunEvent::Exit) return;
  await_exit_reaper(reap_owned_at_exit, std::chrono::seconds(5));
}

void await_exit_reaper(const std::function<void()>& reap_owned, std::chrono::milliseconds limit) {
  // After a timeout the detached thread outlives this function. The promise is therefore shared
  // and `reap_owned` captured by copy, so neither refers to this stack frame.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([done, reap_owned] {
      if (reap_owned) reap_owned();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  if (finished.wait_for(limit) != std::future_status::ready) {
    auto ms = limit.count();
    // A limit of 5000 ms is shown as "5s", one of 1500 ms as "1500ms".
    std::string shown =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    core::log::warn(kTarget, "docker did not finish removing this run's jails in " + shown +
                                 "; the next launch will reap them");
  }
}

// False means that the thread could not be set up and `f` never ran. A failure inside `f` arrives
// as its own exception instead.
bool run_on_big_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // 8u << 20 is 8 times 1048576, or 8388608 bytes.
  pthread_attr_setstacksize(&attr, 8u << 20);
  BigStackJob job{&f, nullptr};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, big_stack_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

int run(int argc, char** argv, const BackendFactory& make_backend) {
  // Resolved first: until then the pane library's egress files and sandbox build folder
  // are out of reach.
  core::paths::shared_data_dir();
  kg::embed::install_graph_hooks();
  fs::path dir = data_dir();
  // If the folder cannot be made, startup goes on without the log file.
  if (create_private_dirs(dir)) {
    rotate_log(dir);
    open_log(dir);
  }
  log_migration_outcome();

  if (auto exe = rename_to_zindo()) {
    auto started = relaunch(*exe, argc, argv);
    // Leaves before any state or window exists here, so the database is opened by the new process
    // alone.
    if (started) return 0;
    core::log::warn(kTarget, "could not relaunch from the renamed bundle; continuing",
                    {{"exe", exe->string()}, {"error", started.error().message}});
  }

  // Optional because it is filled from inside the big-stack thread; the join there guarantees that
  // it is complete when read below.
  std::optional<config::AppContext> context;
  try {
    if (!run_on_big_stack(
            [&] { context.emplace(config::app_context(config::embedded_assets())); })) {
      std::fputs("unable to create thread with 8MiB stack\n", stderr);
      return 101;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 e.what());
    return 101;
  }

  // The backend outlives the runtime: tasks still finishing while the runtime shuts down may
  // emit events or answer calls through the shell.
  std::unique_ptr<ShellBackend> backend;
  Runtime runtime;
  // The backend needs the host callbacks and the Application needs the backend. An empty optional
  // breaks the circle: the callbacks capture it by reference and must not run before the emplace
  // below.
  std::optional<Application> application;
  shell::Host host;
  host.dispatch = [&](shell::Request& r) { return dispatch_command(application->app, r); };
  host.on_menu = [&](const std::string& id) { on_menu_event(application->app, id); };
  host.on_window = [&](const shell::WindowEvent& e) { on_window_event(application->app, e); };
  backend = make_backend(std::move(host), *context);
  // Set through Application's exit, which setup calls when it cannot go on. The code after the
  // loop then skips the exit cleanup and the restart.
  bool setup_ended = false;
  application.emplace(Application{*backend, App{backend->shell(), runtime, nullptr}, [&](int code) {
                                    setup_ended = true;
                                    backend->quit(code);
                                  }});
  int code = backend->run_loop([&] {
    auto setup = on_setup(*application);
    if (!setup) {
      core::log::error(kTarget, "setup failed", {{"error", setup.error().message}});
      std::fprintf(stderr, "zindo: setup failed: %s\n", setup.error().message.c_str());
      application->exit(101);
    }
  });
  // The window is gone: requests still waiting on a server end now, so the workers that run
  // them let the program quit.
  core::http::cancel_all();
  if (setup_ended) return code;
  // Cleanup has to come before a restart: a successful execv replaces the process, and neither
  // later code nor destructors run.
  on_run_event(application->app, RunEvent::Exit);
  // The page asked for a restart: the same program with the same arguments replaces us.
  if (backend->restart_requested()) ::execv("/proc/self/exe", argv);
  // Reached when no restart was asked for, or when execv failed, since it returns only on failure.
  return code;
}

}  // namespace zindo::desktop
