// Commands beside the pane commands: a queued prompt typed into a pane, pasted and dropped
// images staged in a pane's folder, the clipboard's image, the probe of the agents' command-line
// tools in the login shell, and the egress policy change behind the user's approval.
#include <fmt/core.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands_panes.hpp"

#include "desktop/clipboard_image.hpp"
#include "desktop/command_bodies.hpp"
#include "pty/egress.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

Reply failed(core::Error e) {
  return std::unexpected(std::move(e));
}

constexpr std::string_view kEsc = "\x1b";

// What a paste may carry: a queued text must not close the bracketed paste, press Enter or
// drive the terminal, so ESC and the other C0 and C1 controls go, save tab and line feed.
std::string paste_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) continue;
    // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void bracketed(std::string& out, std::string_view text) {
  out.append(kEsc).append("[200~").append(text).append(kEsc).append("[201~");
}

// The staged extension of a stored file name: its extension normalised, png without one.
std::string staged_ext(std::string_view name) {
  auto ext = file_extension(name);
  if (!ext || ext->empty() || !core::is_valid_utf8(*ext)) return "png";
  return sanitize_image_ext(*ext);
}

struct PaneSnapshot {
  std::string workspace_id;
  std::string kind;
  std::optional<std::string> cwd;
  pty::PtyHandle pty;
};

// Stages the item's images and builds the text typed into the pane (blocking work).
core::Result<std::string> stage_queue_images(const fs::path& item_folder,
                                             const std::vector<std::string>& names,
                                             const std::string& cwd, const std::string& text) {
  std::string typed;
  if (!names.empty()) {
    auto staging = ZTRY(stage_image_dir(cwd));
    for (const auto& name : names) {
      auto bytes = read_regular_file(item_folder / name, kMaxImageBytes);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      auto staged = ZTRY(staging.write_next(staged_ext(name), *bytes));
      bracketed(typed, staged_path(staged));
      typed.push_back(' ');
    }
  }
  if (!text.empty()) bracketed(typed, paste_safe(text));
  return typed;
}

// After the text is typed: the label, the row marked launched, and the row read back.
Reply mark_launched(const AppState& state, const std::string& id, const std::string& pane_id,
                    const PaneSnapshot& pane, const std::string& typed) {
  auto manager = ZTRY(state.manager());
  std::string name = "workspace";
  for (const auto& w : ZTRY(manager.list()))
    if (w.id == pane.workspace_id) {
      name = w.name;
      break;
    }
  const std::string label = name + " \u00b7 " + pane.kind;
  ZTRY(manager.queue_mark_launched(id, pane.workspace_id, pane_id, label,
                                   static_cast<std::int64_t>(std::time(nullptr))));
  auto row = ZTRY(manager.queue_get(id));
  if (!row) return core::fail("queue item vanished right after launch");
  OrderedJson out = OrderedJson::object();
  out["row"] = OrderedJson(*row);
  out["typed"] = typed;
  return out;
}

asio::awaitable<core::Result<std::string>> pane_cwd(Call& c, const std::string& pane_id) {
  auto panes = co_await c.state().panes->read();
  auto it = panes->find(pane_id);
  if (it == panes->end()) co_return core::fail("pane not found");
  if (!it->second.cwd)
    co_return core::fail("this pane has no working directory to stage the image in");
  co_return *it->second.cwd;
}

core::Result<std::string> stage_file(const std::string& cwd, const std::string& src) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(src), ec);
  if (ec)
    return core::fail(fmt::format("image '{}' is not accessible: {}", src, io_error_text(ec)));
  if (!fs::is_regular_file(canonical, ec))
    return core::fail(fmt::format("'{}' is not a file", src));
  const std::string ext = staged_ext(canonical.native());
  // Only an image of the kind its name says, and of a bounded size, is copied.
  auto bytes = ZTRY(read_image_file(canonical.native(), ext));
  auto staging = ZTRY(stage_image_dir(cwd));
  return staged_path(ZTRY(staging.write_next(ext, bytes)));
}

core::Result<std::string> stage_bytes(const std::string& cwd, const Bytes& data,
                                      const std::string& ext) {
  auto staging = ZTRY(stage_image_dir(cwd));
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return staged_path(ZTRY(staging.write_next(sanitize_image_ext(ext), bytes)));
}

constexpr std::string_view kAgents[] = {"claude", "grok", "codex", "opencode", "pi"};

std::string probe_script() {
  std::string script;
  for (auto name : kAgents) {
    if (!script.empty()) script += "; ";
    script += fmt::format(
        "if command -v {0} >/dev/null 2>&1; then printf '__ZINDO_CLI__{0}=1\\n'; else printf "
        "'__ZINDO_CLI__{0}=0\\n'; fi",
        name);
  }
  return script + "; printf '__ZINDO_CLI_PROBE_DONE__\\n'";
}

// The egress change the user is asked about: nothing to do, or the dialog's text.
struct EgressChange {
  bool needed = false;
  std::string message;
};

core::Result<EgressChange> plan_egress(bool restrict, const std::optional<std::string>& allow) {
  const std::string current = pty::egress::read_allow_file();
  const std::string& proposed = allow ? *allow : current;
  if (proposed.size() > 32768) return core::fail("egress allowlist is too large");
  if (pty::egress::policy() == restrict && proposed == current) return EgressChange{};
  const auto hosts = pty::egress::effective_allowlist(proposed);
  std::string joined;
  for (const auto& h : hosts) {
    if (!joined.empty()) joined += '\n';
    joined += h;
  }
  if (hosts.size() > 64 || joined.size() > 2000)
    return core::fail("Use at most 64 allowed hosts and 2000 display characters");
  const std::string_view access =
      restrict ? "the restricted network and allowlist" : "unrestricted network access";
  return EgressChange{
      true, fmt::format("New secure panes will use {}.\n\nEffective allowed hosts:\n{}\n\nRunning "
                        "panes keep their current network access.",
                        access, joined)};
}

core::Result<void> apply_egress(bool restrict, const std::optional<std::string>& allow) {
  if (allow) ZTRY(pty::egress::write_allow_file(*allow));
  return pty::egress::set_policy(restrict);
}

}  // namespace

core::Result<std::map<std::string, bool>> parse_agent_cli_probe(bool exited_zero,
                                                                std::string_view output) {
  std::set<std::string, std::less<>> lines;
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto trimmed = core::trim_ascii(line); !trimmed.empty()) lines.emplace(trimmed);
    start = end + 1;
  }
  if (!exited_zero || !lines.contains(std::string_view("__ZINDO_CLI_PROBE_DONE__")))
    return core::fail(
        "Your login shell didn't finish the agent readiness check. Check its startup "
        "configuration and try again.");
  std::map<std::string, bool> found;
  for (auto name : kAgents) {
    const bool yes = lines.contains(fmt::format("__ZINDO_CLI__{}=1", name));
    const bool no = lines.contains(fmt::format("__ZINDO_CLI__{}=0", name));
    if (yes == no)
      return core::fail(
          fmt::format("Couldn't determine whether {} is installed. Try checking again.", name));
    found[std::string(name)] = yes;
  }
  return found;
}

namespace {

// The queue items a launch is typing right now. A pane that does not read keeps a launch
// waiting before its item is marked launched; a second launch of that item is refused rather
// than typed a second time.
class LaunchClaim {
 public:
  explicit LaunchClaim(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(mutex());
    held_ = claimed().insert(id_).second;
  }
  ~LaunchClaim() {
    if (!held_) return;
    std::lock_guard lock(mutex());
    claimed().erase(id_);
  }
  LaunchClaim(const LaunchClaim&) = delete;
  LaunchClaim& operator=(const LaunchClaim&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> ids;
    return ids;
  }
  std::string id_;
  bool held_ = false;
};

OrderedJson agent_cli_answer(const std::map<std::string, bool>& found) {
  OrderedJson out = OrderedJson::object();
  for (auto name : kAgents) out[std::string(name)] = found.at(std::string(name));
  return out;
}

}  // namespace

asio::awaitable<core::Result<void>> native_security_approval(App& app, std::string message,
                                                             std::string title) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  auto channel = std::make_shared<Channel>(app.runtime.executor(), 1);
  // Sends the answer once; a callback dropped unanswered (the shell going away) counts as
  // Cancel, so the task never waits forever.
  struct Once {
    std::shared_ptr<Channel> channel;
    bool sent = false;
    void send(bool allow) {
      if (sent) return;
      sent = true;
      channel->try_send(asio::error_code{}, allow);
    }
    ~Once() { send(false); }
  };
  auto once = std::make_shared<Once>();
  once->channel = channel;
  shell::Dialog dialog;
  dialog.title = std::move(title);
  dialog.text = std::move(message);
  dialog.kind = shell::DialogKind::Warning;
  dialog.ok_label = "Allow";
  dialog.cancel_label = "Cancel";
  app.shell.show_dialog(std::move(dialog), [once](bool allow) { once->send(allow); });
  once.reset();
  auto [ec, allow] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !allow) co_return core::fail("Security change cancelled");
  co_return core::Result<void>{};
}

namespace bodies {

// g++ 12 reports a mismatched operator delete for this coroutine's frame, which asio both
// allocates and frees through its own frame allocator: a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Reply> queue_launch(Call& c, args::queue_launch& a) {
  LaunchClaim claim(a.id);
  if (!claim.held()) co_return core::fail("this prompt is already being launched");
  AppState& state = c.state();
  auto row = co_await c.app.runtime.blocking(
      [&state, &a]() -> core::Result<std::optional<core::types::QueueItemRow>> {
        return ZTRY(state.manager()).queue_get(a.id);
      });
  if (!row) co_return failed(std::move(row).error());
  if (!*row) co_return core::fail("queue item not found");
  if ((*row)->status != "queued") co_return core::fail("this prompt was already launched");
  PaneSnapshot pane;
  {
    auto panes = co_await state.panes->read();
    auto it = panes->find(a.paneId);
    if (it == panes->end()) co_return core::fail("pane not found \u2014 it may have been closed");
    if (!it->second.cwd) co_return core::fail("this pane has no working directory to launch into");
    pane = PaneSnapshot{it->second.workspace_id, it->second.kind, it->second.cwd, it->second.pty};
  }
  std::vector<std::string> names;
  if (auto parsed = core::parse_json((*row)->image_paths); parsed && parsed->is_array()) {
    for (const auto& n : *parsed)
      if (n.is_string()) names.push_back(n.get<std::string>());
  }
  const fs::path folder = state.queue_images / a.id;
  const std::string text = (*row)->text;
  auto typed = co_await c.app.runtime.blocking(
      [&] { return stage_queue_images(folder, names, *pane.cwd, text); });
  if (!typed) co_return failed(std::move(typed).error());
  auto written = co_await c.app.runtime.blocking([&]() -> core::Result<void> {
    if (typed->empty()) return {};
    return pane.pty.send_input(*typed);
  });
  if (!written) co_return failed(std::move(written).error());
  co_return co_await c.app.runtime.blocking(
      [&] { return mark_launched(state, a.id, a.paneId, pane, *typed); });
}

#pragma GCC diagnostic pop

asio::awaitable<Reply> stage_image_file(Call& c, args::stage_image_file& a) {
  auto cwd = co_await pane_cwd(c, a.paneId);
  if (!cwd) co_return failed(std::move(cwd).error());
  auto path = co_await c.app.runtime.blocking([&] { return stage_file(*cwd, a.src); });
  if (!path) co_return failed(std::move(path).error());
  co_return OrderedJson(*path);
}

asio::awaitable<Reply> stage_image_bytes(Call& c, args::stage_image_bytes& a) {
  if (a.data.empty()) co_return core::fail("empty image");
  auto cwd = co_await pane_cwd(c, a.paneId);
  if (!cwd) co_return failed(std::move(cwd).error());
  auto path = co_await c.app.runtime.blocking([&] { return stage_bytes(*cwd, a.data, a.ext); });
  if (!path) co_return failed(std::move(path).error());
  co_return OrderedJson(*path);
}

Reply read_clipboard_image(Call& c) {
  auto read = c.app.shell.read_clipboard_image();
  if (!read.error.empty()) return core::fail(read.error);
  // Rich text with an attached image has no counterpart on the clipboards here.
  if (!read.image) return OrderedJson(nullptr);
  auto png = ZTRY(encode_png(*read.image));
  OrderedJson out = OrderedJson::array();
  out.push_back(bytes_json({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}));
  out.push_back("png");
  return out;
}

asio::awaitable<Reply> agent_cli_status(Call& c) {
  const std::string shell = core::paths::login_shell();
  const std::string script = probe_script();
  std::optional<core::Result<core::process::Output>> ran;
  try {
    ran = co_await c.app.runtime.blocking([&] {
      core::process::Options o;
      o.stdin_bytes = "";
      o.own_group = true;
      return core::process::run({shell, "-l", "-c", script}, o);
    });
  } catch (const std::exception& e) {
    co_return core::fail(fmt::format("Agent readiness check stopped: {}", e.what()));
  }
  if (!*ran)
    co_return core::fail(fmt::format("Couldn't run your login shell to check agent readiness: {}",
                                     (*ran).error().message));
  auto found = parse_agent_cli_probe((**ran).exit_code == 0, core::utf8_lossy((**ran).out));
  if (!found) co_return failed(std::move(found).error());
  co_return agent_cli_answer(*found);
}

asio::awaitable<Reply> set_egress_policy(Call& c, args::set_egress_policy& a) {
  auto plan = co_await c.app.runtime.blocking([&] { return plan_egress(a.restrict, a.allowFile); });
  if (!plan) co_return failed(std::move(plan).error());
  if (!plan->needed) co_return OrderedJson(nullptr);
  auto approved =
      co_await native_security_approval(c.app, plan->message, "Change agent network access?");
  if (!approved) co_return failed(std::move(approved).error());
  auto applied =
      co_await c.app.runtime.blocking([&] { return apply_egress(a.restrict, a.allowFile); });
  if (!applied) co_return failed(std::move(applied).error());
  co_return OrderedJson(nullptr);
}

}  // namespace bodies

}  // namespace zindo::desktop
