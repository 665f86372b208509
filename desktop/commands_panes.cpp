// The pane commands (starting an agent pane, input, resize, close, list, attention, output
// subscriptions, the saved scrollback and the external terminal applications; the terminal
// machinery they drive is in terminals.cpp) and the commands beside them: a queued prompt typed
// into a pane, pasted and dropped images staged in a pane's folder, the clipboard's image, the
// probe of the agents' command-line tools in the login shell, and the egress policy change
// behind the user's approval.
#include <fmt/core.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/provenance.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "core/workspace.hpp"
#include "desktop/commands_panes.hpp"

#include "desktop/claude_code_usage.hpp"
#include "desktop/claude_context.hpp"
#include "desktop/clipboard_image.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/events.hpp"
#include "desktop/git.hpp"
#include "desktop/graph.hpp"
#include "desktop/pty_bridge.hpp"
#include "desktop/terminals.hpp"
#include "desktop/worktree_setup.hpp"
#include "pty/container.hpp"
#include "pty/egress.hpp"
#include "pty/lib.hpp"
#include "pty/themes.hpp"

namespace zindo::desktop {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// Turns an error into a Reply for the coroutines below, which pass it on with co_return.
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
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this drops single-byte controls
    // and DEL. Carriage return goes as well: "a\r\nb" comes out as "a\nb".
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) continue;
    // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Steps over the second byte too, as the loop's own increment passes only one. C2 9B
        // disappears whole, while C2 A0, a no-break space, is kept, and so is a C2 that ends the
        // text.
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Wraps the text in the bracketed paste markers, so a program that has the mode on takes a line
// feed as text and not as Enter. Nothing is filtered here: stage_queue_images runs the prompt
// through paste_safe first.
void bracketed(std::string& out, std::string_view text) {
  out.append(kEsc).append("[200~").append(text).append(kEsc).append("[201~");
}

// The staged extension of a stored file name: its extension normalised, png without one.
std::string staged_ext(std::string_view name) {
  // A missing, empty or non-UTF-8 extension becomes png; what is left goes through
  // sanitize_image_ext.
  auto ext = file_extension(name);
  if (!ext || ext->empty() || !core::is_valid_utf8(*ext)) return "png";
  return sanitize_image_ext(*ext);
}

// What queue_launch needs of a pane, copied while the pane list is locked. The staging and typing
// that follow can take long and must not hold that lock.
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
  // One image and the text "fix" give a pasted path, a space, then "fix" as a paste of its own.
  // Without images and text the result stays empty, and queue_launch sends nothing.
  std::string typed;
  // The staging folder is asked for only when there is an image to put into it.
  if (!names.empty()) {
    auto staging = ZTRY(stage_image_dir(cwd));
    for (const auto& name : names) {
      // The size limit bounds what is read into memory. The first image that fails ends the launch
      // here, before a byte has reached the pane.
      auto bytes = read_regular_file(item_folder / name, kMaxImageBytes);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      auto staged = ZTRY(staging.write_next(staged_ext(name), *bytes));
      bracketed(typed, staged_path(staged));
      // The space stands outside the paste and separates this path from the next one or from the
      // prompt.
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
  // Stays the label's name when no stored workspace has the pane's id.
  std::string name = "workspace";
  for (const auto& w : ZTRY(manager.list()))
    if (w.id == pane.workspace_id) {
      name = w.name;
      break;
    }
  const std::string label = name + " \u00b7 " + pane.kind;
  // Runs after the input was accepted. An error from here on therefore means that the text was
  // typed but the row may still say otherwise.
  ZTRY(manager.queue_mark_launched(id, pane.workspace_id, pane_id, label,
                                   static_cast<std::int64_t>(std::time(nullptr))));
  // The answer carries the row as stored, not one pieced together here. It can be missing if the
  // item was deleted in the meantime.
  auto row = ZTRY(manager.queue_get(id));
  if (!row) return core::fail("queue item vanished right after launch");
  OrderedJson out = OrderedJson::object();
  out["row"] = OrderedJson(*row);
  out["typed"] = typed;
  return out;
}

// Returns a copy of the folder, so the read lock on the pane list ends with this coroutine and is
// not held while the image is staged. An unknown pane and a pane without a folder give different
// errors.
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
  // Symbolic links are resolved first, so the extension below is that of the real file: a link
  // "a.png" to "b.jpg" is treated as jpg.
  fs::path canonical = fs::canonical(fs::path(src), ec);
  if (ec)
    return core::fail(fmt::format("image '{}' is not accessible: {}", src, io_error_text(ec)));
  // With an error code this call answers false on failure instead of throwing, so a file that
  // vanished since the line above gets the same message as a folder.
  if (!fs::is_regular_file(canonical, ec))
    return core::fail(fmt::format("'{}' is not a file", src));
  const std::string ext = staged_ext(canonical.native());
  // Only an image of the kind its name says, and of a bounded size, is copied.
  auto bytes = ZTRY(read_image_file(canonical.native(), ext));
  // Opened after the image has been read and accepted, so a refused file leaves the pane's folder
  // as it was.
  auto staging = ZTRY(stage_image_dir(cwd));
  return staged_path(ZTRY(staging.write_next(ext, bytes)));
}

// The extension comes from the caller and is normalised before it becomes part of a file name. The
// view does not copy the bytes, so data must stay alive until write_next returns.
core::Result<std::string> stage_bytes(const std::string& cwd, const Bytes& data,
                                      const std::string& ext) {
  auto staging = ZTRY(stage_image_dir(cwd));
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return staged_path(ZTRY(staging.write_next(sanitize_image_ext(ext), bytes)));
}

// Shared by the probe script, its parser and the answer, so a name added here reaches all three.
// The names go into shell code unquoted and must stay plain words.
constexpr std::string_view kAgents[] = {"claude", "grok", "codex", "opencode", "pi"};

// Each agent prints exactly one line, ending in =1 if the shell finds the command and in =0 if
// not. The closing marker shows that the script got to its end.
std::string probe_script() {
  std::string script;
  for (auto name : kAgents) {
    // Joins the statements; the first one gets no separator in front.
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

// Only reads and decides. set_egress_policy shows the message to the user and calls apply_egress
// after a yes.
core::Result<EgressChange> plan_egress(bool restrict, const std::optional<std::string>& allow) {
  const std::string current = pty::egress::read_allow_file();
  // An absent list means that the current one stays, so the dialog can still show the hosts that
  // will apply.
  const std::string& proposed = allow ? *allow : current;
  // Checked before the list is parsed: 32768 bytes pass, 32769 do not.
  if (proposed.size() > 32768) return core::fail("egress allowlist is too large");
  // Compares the text of the lists, not the hosts they lead to. A reworded list with the same
  // hosts still asks the user.
  if (pty::egress::policy() == restrict && proposed == current) return EgressChange{};
  const auto hosts = pty::egress::effective_allowlist(proposed);
  std::string joined;
  for (const auto& h : hosts) {
    if (!joined.empty()) joined += '\n';
    joined += h;
  }
  // Both limits keep the dialog's list short enough to show. The length counts bytes with the line
  // feeds: 64 hosts of 31 bytes make 1984 + 63 = 2047 and are refused, although their number fits.
  if (hosts.size() > 64 || joined.size() > 2000)
    return core::fail("Use at most 64 allowed hosts and 2000 display characters");
  const std::string_view access =
      restrict ? "the restricted network and allowlist" : "unrestricted network access";
  return EgressChange{
      true, fmt::format("New secure panes will use {}.\n\nEffective allowed hosts:\n{}\n\nRunning "
                        "panes keep their current network access.",
                        access, joined)};
}

// The list is written before the policy is switched, so a newly restricted network does not start
// from the old list. If the write fails, the policy is left alone.
core::Result<void> apply_egress(bool restrict, const std::optional<std::string>& allow) {
  if (allow) ZTRY(pty::egress::write_allow_file(*allow));
  return pty::egress::set_policy(restrict);
}

}  // namespace

// Collects the whole trimmed lines into a set, so text printed by the shell's startup files, in
// any order, does no harm as long as the probe's lines stand by themselves.
core::Result<std::map<std::string, bool>> parse_agent_cli_probe(bool exited_zero,
                                                                std::string_view output) {
  std::set<std::string, std::less<>> lines;
  // The "<=" with start = end + 1 also takes a last line without a line feed. For "a\nb", of size
  // 3, start goes 0, 2, 4 and the loop ends.
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto trimmed = core::trim_ascii(line); !trimmed.empty()) lines.emplace(trimmed);
    start = end + 1;
  }
  // Both signs are required: a shell may exit with zero without having run the script to its end,
  // and the marker alone says nothing about the exit code.
  if (!exited_zero || !lines.contains(std::string_view("__ZINDO_CLI_PROBE_DONE__")))
    return core::fail(
        "Your login shell didn't finish the agent readiness check. Check its startup "
        "configuration and try again.");
  std::map<std::string, bool> found;
  for (auto name : kAgents) {
    const bool yes = lines.contains(fmt::format("__ZINDO_CLI__{}=1", name));
    const bool no = lines.contains(fmt::format("__ZINDO_CLI__{}=0", name));
    // Equal means that neither line came or that both did. Either way the answer is unclear, and
    // the whole check fails rather than report a guess.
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
  // insert() says whether the id was new. Under the mutex exactly one of two simultaneous claims
  // on an id gets true, and the other must give up.
  explicit LaunchClaim(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(mutex());
    held_ = claimed().insert(id_).second;
  }
  ~LaunchClaim() {
    // A refused claim must not remove the id, as it belongs to the launch that is still running.
    if (!held_) return;
    std::lock_guard lock(mutex());
    claimed().erase(id_);
  }
  // A copy would erase the id when the first of the two is destroyed, while the launch still needs
  // it.
  LaunchClaim(const LaunchClaim&) = delete;
  LaunchClaim& operator=(const LaunchClaim&) = delete;
  bool held() const { return held_; }

 private:
  // One mutex and one set for the whole process, created at first use. The set is touched only
  // with the mutex held.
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
  // at() finds each name because a successful parse has filled in an entry for every agent of the
  // same list.
  for (auto name : kAgents) out[std::string(name)] = found.at(std::string(name));
  return out;
}

}  // namespace

// Turns the shell's callback into something a coroutine can await: the callback puts the answer
// into a channel and the coroutine receives it. Success means Allow; everything else comes back as
// the error "Security change cancelled".
asio::awaitable<core::Result<void>> native_security_approval(App& app, std::string message,
                                                             std::string title) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // Room for one answer, so it is kept even when the callback runs before the coroutine has begun
  // to receive.
  auto channel = std::make_shared<Channel>(app.runtime.executor(), 1);
  // Sends the answer once; a callback dropped unanswered (the shell going away) counts as
  // Cancel, so the task never waits forever.
  struct Once {
    std::shared_ptr<Channel> channel;
    bool sent = false;
    void send(bool allow) {
      // The first answer counts. After a real one, the destructor's call with false does nothing.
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
  // From here the callback's copy alone keeps Once alive, so dropping the callback runs the
  // destructor and sends false. With this reference kept, the wait below could outlast the dialog.
  once.reset();
  // as_tuple hands an error over as a value instead of throwing it, and an error is then treated
  // like Cancel.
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
  // Held in the coroutine's frame until it ends, so it covers staging, typing and marking, and is
  // given back on each early return too.
  LaunchClaim claim(a.id);
  if (!claim.held()) co_return core::fail("this prompt is already being launched");
  AppState& state = c.state();
  auto row = co_await c.app.runtime.blocking(
      [&state, &a]() -> core::Result<std::optional<core::types::QueueItemRow>> {
        // ZTRY returns from this lambda, so a missing manager reaches the coroutine as the job's
        // error.
        return ZTRY(state.manager()).queue_get(a.id);
      });
  if (!row) co_return failed(std::move(row).error());
  if (!*row) co_return core::fail("queue item not found");
  // Read with the claim already held: a launch of the same item that ended earlier has left its
  // mark in the row by now.
  if ((*row)->status != "queued") co_return core::fail("this prompt was already launched");
  PaneSnapshot pane;
  {
    auto panes = co_await state.panes->read();
    auto it = panes->find(a.paneId);
    if (it == panes->end()) co_return core::fail("pane not found \u2014 it may have been closed");
    if (!it->second.cwd) co_return core::fail("this pane has no working directory to launch into");
    // Copied inside the block, so the read lock is gone before the slow steps. The check above is
    // why *pane.cwd may be used without another test.
    pane = PaneSnapshot{it->second.workspace_id, it->second.kind, it->second.cwd, it->second.pty};
  }
  std::vector<std::string> names;
  // The stored paths are JSON text. Text that does not parse, or is not an array, counts as no
  // images, and entries that are not strings are skipped: ["a.png", 3] gives just a.png.
  if (auto parsed = core::parse_json((*row)->image_paths); parsed && parsed->is_array()) {
    for (const auto& n : *parsed)
      if (n.is_string()) names.push_back(n.get<std::string>());
  }
  const fs::path folder = state.queue_images / a.id;
  const std::string text = (*row)->text;
  // Builds the whole input first. A failed image therefore stops the launch while the item is
  // still queued and the pane untouched.
  auto typed = co_await c.app.runtime.blocking(
      [&] { return stage_queue_images(folder, names, *pane.cwd, text); });
  if (!typed) co_return failed(std::move(typed).error());
  auto written = co_await c.app.runtime.blocking([&]() -> core::Result<void> {
    // An item without images and text has nothing to send and goes straight on to being marked.
    if (typed->empty()) return {};
    return pane.pty.send_input(*typed);
  });
  if (!written) co_return failed(std::move(written).error());
  // Comes last, since a failed write must leave the item queued so that it can be launched again.
  co_return co_await c.app.runtime.blocking(
      [&] { return mark_launched(state, a.id, a.paneId, pane, *typed); });
}

#pragma GCC diagnostic pop

asio::awaitable<Reply> stage_image_file(Call& c, args::stage_image_file& a) {
  auto cwd = co_await pane_cwd(c, a.paneId);
  if (!cwd) co_return failed(std::move(cwd).error());
  // The coroutine is suspended while the job runs, so the references to cwd and to the arguments
  // stay valid. The answer is the staged path as text.
  auto path = co_await c.app.runtime.blocking([&] { return stage_file(*cwd, a.src); });
  if (!path) co_return failed(std::move(path).error());
  co_return OrderedJson(*path);
}

asio::awaitable<Reply> stage_image_bytes(Call& c, args::stage_image_bytes& a) {
  // Refused before the pane is looked up, so that no empty file is staged.
  if (a.data.empty()) co_return core::fail("empty image");
  auto cwd = co_await pane_cwd(c, a.paneId);
  if (!cwd) co_return failed(std::move(cwd).error());
  auto path = co_await c.app.runtime.blocking([&] { return stage_bytes(*cwd, a.data, a.ext); });
  if (!path) co_return failed(std::move(path).error());
  co_return OrderedJson(*path);
}

Reply read_clipboard_image(Call& c) {
  auto read = c.app.shell.read_clipboard_image();
  // Three outcomes: an error text, no image, answered as null, or an image.
  if (!read.error.empty()) return core::fail(read.error);
  // Rich text with an attached image has no counterpart on the clipboards here.
  if (!read.image) return OrderedJson(nullptr);
  auto png = ZTRY(encode_png(*read.image));
  // The answer is a pair, the encoded bytes and then their extension. It is "png" because the
  // image has just been encoded as PNG.
  OrderedJson out = OrderedJson::array();
  out.push_back(bytes_json({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}));
  out.push_back("png");
  return out;
}

asio::awaitable<Reply> agent_cli_status(Call& c) {
  const std::string shell = core::paths::login_shell();
  const std::string script = probe_script();
  // Optional because the value is assigned inside the try block and read after it.
  std::optional<core::Result<core::process::Output>> ran;
  try {
    ran = co_await c.app.runtime.blocking([&] {
      core::process::Options o;
      o.stdin_bytes = "";
      o.own_group = true;
      // A login shell (-l) reads the user's profile, so commands are looked up in the PATH that
      // the profile sets, which may differ from this program's own.
      return core::process::run({shell, "-l", "-c", script}, o);
    });
  } catch (const std::exception& e) {
    co_return core::fail(fmt::format("Agent readiness check stopped: {}", e.what()));
  }
  if (!*ran)
    co_return core::fail(fmt::format("Couldn't run your login shell to check agent readiness: {}",
                                     (*ran).error().message));
  // Bytes that are not UTF-8, perhaps printed by a startup file, are replaced rather than failing
  // the check.
  auto found = parse_agent_cli_probe((**ran).exit_code == 0, core::utf8_lossy((**ran).out));
  if (!found) co_return failed(std::move(found).error());
  co_return agent_cli_answer(*found);
}

asio::awaitable<Reply> set_egress_policy(Call& c, args::set_egress_policy& a) {
  // Planning reads the allow file, which is why it runs on the blocking pool. Nothing has changed
  // until apply_egress below.
  auto plan = co_await c.app.runtime.blocking([&] { return plan_egress(a.restrict, a.allowFile); });
  if (!plan) co_return failed(std::move(plan).error());
  // The requested state is already in place, so the user is not asked.
  if (!plan->needed) co_return OrderedJson(nullptr);
  // Suspends until the user answers. Cancel comes back as an error, not as null, so the caller can
  // tell it from a change that was made.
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

// ---- the pane commands ----

namespace zindo::desktop::bodies {

namespace t = terminals;

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::commands";

using LaunchLock = AsyncRwLock<bool>;

// One launch lock per workspace launched since the start, and the roots of co-pilot
// workspaces; both live until the program ends.
std::mutex g_launch_locks_mu;
// Allocated and not freed, so the map can still be used while static objects are destroyed at
// exit. Use it only with g_launch_locks_mu held.
std::map<std::string, std::shared_ptr<LaunchLock>>& launch_locks() {
  static auto* m = new std::map<std::string, std::shared_ptr<LaunchLock>>();
  return *m;
}
std::mutex g_ephemeral_mu;
// Guarded by g_ephemeral_mu. prepare() adds an entry only for a workspace that has no stored
// record.
std::map<std::string, fs::path>& ephemeral_roots() {
  static auto* m = new std::map<std::string, fs::path>();
  return *m;
}

// The same id gets the same lock. The mutex covers the lookup alone; the launch lock itself is
// awaited by the caller after this returns, so a long launch does not block launches in other
// workspaces.
std::shared_ptr<LaunchLock> launch_lock_for(const std::string& workspace_id) {
  std::lock_guard lock(g_launch_locks_mu);
  auto& slot = launch_locks()[workspace_id];
  if (!slot) slot = std::make_shared<LaunchLock>();
  return slot;
}

std::string lossy(const fs::path& p) {
  return core::utf8_lossy(p.native());
}

// Built once, at first use, and shared read-only by the sessions after that. The callbacks give
// core::provenance the desktop's branch lookup and transcript totals.
std::shared_ptr<const core::provenance::Services> provenance_services() {
  static const auto services = [] {
    auto s = std::make_shared<core::provenance::Services>();
    s->current_branch = [](const std::string& cwd) { return git::current_branch(cwd); };
    s->transcript_totals = [](const std::string& ref) -> std::optional<core::provenance::Totals> {
      auto path = claude_context::find_transcript(ref);
      // No transcript means no totals, which differs from totals of zero.
      if (!path) return std::nullopt;
      auto t = claude_code_usage::transcript_totals(*path);
      return core::provenance::Totals{t.input, t.output, t.cache_read, t.cache_write,
                                      t.cost_micro_usd};
    };
    return std::shared_ptr<const core::provenance::Services>(std::move(s));
  }();
  return services;
}

struct SpawnArgs {
  std::string workspace_id;
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::optional<std::string> agent_name;
  std::optional<StringMap> env;
  bool secure = false;
  std::optional<std::string> pane_id;
  bool graph_enabled = false;
  std::optional<std::string> setup_repo;
  std::optional<std::string> theme;
};

// Moves the strings, the list and the map out of the arguments, so `in` must not be read
// afterwards; spawn_pane works with the result alone.
SpawnArgs spawn_args(args::spawn_pane& in) {
  SpawnArgs a;
  a.workspace_id = std::move(in.workspaceId);
  a.cmd = std::move(in.cmd);
  a.args = std::move(in.args);
  a.cwd = std::move(in.cwd);
  // Taken over as asked. launch() applies the minimum size when it starts the terminal.
  a.rows = in.rows;
  a.cols = in.cols;
  a.agent_name = std::move(in.agentName);
  a.env = std::move(in.env);
  a.secure = in.secure;
  a.pane_id = std::move(in.paneId);
  a.graph_enabled = in.graphEnabled;
  a.setup_repo = std::move(in.setupRepo);
  a.theme = std::move(in.theme);
  return a;
}

// The secure flag, which never goes down, and the agent command.
core::Result<bool> secure_and_command(const core::workspace::WorkspaceManager& store,
                                      const SpawnArgs& a) {
  // A secure request needs no look at the store. Otherwise the stored flag decides: not requested
  // but stored as secure still launches secure, and only "no" on both sides gives false.
  bool secure = true;
  if (!a.secure) {
    auto stored = store.is_workspace_secure(a.workspace_id);
    if (!stored) return core::fail("could not read workspace security: " + stored.error().message);
    secure = *stored;
  }
  // Stored before the agent starts, so a secure agent never runs in a workspace that is not
  // marked. If the flag cannot be saved, the launch stops.
  if (secure)
    if (auto marked = store.mark_workspace_secure(a.workspace_id); !marked)
      return core::fail("could not persist workspace security; agent was not launched: " +
                        marked.error().message);
  // Written before the command is checked, so a refused launch leaves this line in the log too.
  core::log::info(
      kLog,
      fmt::format("spawn_pane ENTER workspace={} cmd={} cwd={} secure={}", a.workspace_id, a.cmd,
                  a.cwd ? "\"" + core::escape_debug(*a.cwd, true) + "\"" : std::string("none"),
                  secure));
  bool allowed = false;
  // The whole string must match a permitted name; arguments travel separately in a.args.
  for (auto name : t::kAllowedCommands) allowed = allowed || a.cmd == name;
  if (!allowed) {
    core::log::warn(kLog, fmt::format("spawn_pane REJECT cmd not allowed: {}", a.cmd));
    std::string list;
    for (auto name : t::kAllowedCommands) list += (list.empty() ? "" : ", ") + std::string(name);
    return core::fail(
        fmt::format("command '{}' is not allowed; permitted commands: {}", a.cmd, list));
  }
  return secure;
}

// A live pane under the same id, or one whose container or hook log names would be the
// same: closing either would end the other's container.
std::optional<std::string> live_conflict(const PaneMap& panes, const std::string& pane_id) {
  // Tested first, since the loop would meet the same id and report it as merely too close.
  if (panes.contains(pane_id)) return fmt::format("pane '{}' is already running", pane_id);
  const std::string container = pty::container::container_name(pane_id);
  const std::string hook_log = pty::container::hook_log_stem(pane_id);
  for (const auto& [id, entry] : panes) {
    // An empty stem is no conflict: two panes without a hook log name share no log.
    if (pty::container::container_name(id) == container ||
        (!hook_log.empty() && pty::container::hook_log_stem(id) == hook_log))
      return fmt::format("pane id '{}' is too close to the running pane '{}'; choose another id",
                         pane_id, id);
  }
  return std::nullopt;
}

// What the checks before the launch find out: the workspace and the launch paths.
struct Prepared {
  // Empty for a workspace that is not in the store. The identity and the repository may be missing
  // too; launch() then leaves out their variables.
  std::optional<core::types::Workspace> record;
  t::LaunchPaths paths;
  std::optional<core::types::IdentityInfo> identity;
  std::optional<RepoIdentity> repo;
};

// Gathers what the launch needs and checks the paths, without starting anything. Runs on the
// blocking pool because it reads the store, the file system and git.
core::Result<Prepared> prepare(const core::workspace::WorkspaceManager& store, const SpawnArgs& a) {
  Prepared p;
  auto list = store.list();
  if (!list) return core::fail("could not read workspace: " + list.error().message);
  for (const auto& w : *list)
    if (w.id == a.workspace_id) {
      p.record = w;
      break;
    }
  {
    // The lock covers the call because launch_paths reads the remembered roots. Without a record
    // there is no repository path to hand over, and those roots are the other source it is given.
    std::lock_guard lock(g_ephemeral_mu);
    std::optional<std::string> repo = p.record ? std::optional(p.record->repo_path) : std::nullopt;
    p.paths = ZTRY(t::launch_paths(a.workspace_id, repo, a.cwd, ephemeral_roots()));
  }
  // Comes before the root is remembered below, so a root that fails the check is not kept for
  // later launches.
  ZTRY(t::verify_launch_paths(p.paths.root, p.paths.cwd));
  if (!p.record) {
    std::lock_guard lock(g_ephemeral_mu);
    ephemeral_roots()[a.workspace_id] = p.paths.root;
  }
  // A missing identity does not stop the launch; p.identity just stays empty.
  if (auto id = store.get_or_create_identity()) p.identity = *id;
  p.repo = git::repo_identity(p.paths.cwd.native());
  return p;
}

// Each value is set under two prefixes: "PANE_ID" becomes ZINDO_PANE_ID and KESTOMAR_PANE_ID, with
// the same content.
void add_identity(pty::Env& env, std::string_view name, const std::string& value) {
  env.emplace_back("ZINDO_" + std::string(name), value);
  env.emplace_back("KESTOMAR_" + std::string(name), value);
}

struct Launched {
  pty::Spawned spawned;
  std::optional<std::string> person_name;
};

// The launch itself: environment, sandbox switch, setup command, the second checks, the
// start and the agent row.
core::Result<Launched> launch(const core::workspace::WorkspaceManager& store, const SpawnArgs& a,
                              const std::string& pane_id, bool secure, const Prepared& p,
                              const std::optional<graph::Membership>& membership) {
  // Kept apart from `sources`, which also holds the caller's own variables, so that merge_pane_env
  // can tell the two kinds apart.
  pty::Env identity;
  add_identity(identity, "PANE_ID", pane_id);
  add_identity(identity, "WORKSPACE_ID", a.workspace_id);
  if (a.agent_name) add_identity(identity, "AGENT_NAME", *a.agent_name);
  std::optional<std::string> person_name;
  if (p.identity) {
    add_identity(identity, "PERSON_ID", p.identity->id);
    // An empty handle counts as no name: the variable is not set, and person_name stays empty for
    // the session record as well.
    if (!p.identity->handle.empty()) {
      person_name = p.identity->handle;
      add_identity(identity, "PERSON_NAME", p.identity->handle);
    }
  }
  if (p.repo) {
    add_identity(identity, "REPO_ID", p.repo->id);
    add_identity(identity, "REPO_NAME", p.repo->name);
  }
  if (membership) {
    add_identity(identity, "ORG_ID", membership->org_id);
    if (membership->team_id) add_identity(identity, "TEAM_ID", *membership->team_id);
  }
  // Set for this agent alone, with "dark" standing in for an absent theme.
  if (a.cmd == "claude")
    add_identity(identity, "CLAUDE_THEME", pty::themes::theme_pref_for(a.theme.value_or("dark")));

  pty::Env sources = {{"CLAUDE_CODE_NO_FLICKER", "1"}, {"CLAUDE_CODE_DISABLE_MOUSE_CLICKS", "1"}};
  if (a.cmd == "grok") sources.emplace_back("GROK_CLAUDE_HOOKS_ENABLED", "false");
  // The caller's variables follow the built-in ones. A name that occurs twice is left for
  // merge_pane_env to settle.
  if (a.env)
    for (const auto& [k, v] : *a.env) sources.emplace_back(k, v);
  pty::Env env = t::merge_pane_env(sources, identity);

  const bool sandboxed = t::sandbox_enabled();
  std::optional<std::string> setup;
  if (a.setup_repo && !a.setup_repo->empty()) {
    fs::path dir = ZTRY(canonical_workspace_directory(*a.setup_repo));
    // Ties the setup command to the folder the pane opens in; otherwise the command of another
    // repository could run here.
    if (dir != p.paths.root) return core::fail("setup repository must match the workspace root");
    setup = worktree_setup::command_for(lossy(dir));
    if (setup)
      core::log::info(
          kLog, fmt::format("spawn_pane running worktree setup for pane={}: {}", pane_id, *setup));
  }
  // Time has passed since secure_and_command, and the workspace may have been marked secure
  // meanwhile. Starting an open agent then would break the mark. A secure launch needs no second
  // look, because the flag never goes down.
  if (!secure) {
    auto again = store.is_workspace_secure(a.workspace_id);
    if (!again) return core::fail("could not read workspace security: " + again.error().message);
    if (*again)
      return core::fail("workspace security changed while preparing the agent; retry the launch");
  }
  // Repeated directly before the start, because the folders may have changed since prepare().
  ZTRY(t::verify_launch_paths(p.paths.root, p.paths.cwd));

  // The terminal gets at least 4 rows and 20 columns: a request of 0 by 0 starts as 4 by 20, and
  // 24 by 80 stays as it is.
  const auto rows = std::max<std::uint16_t>(a.rows, 4);
  const auto cols = std::max<std::uint16_t>(a.cols, 20);
  std::optional<fs::path> cwd = p.paths.cwd;
  // Secure comes first: such a pane runs in a container whatever the sandbox switch says. The
  // switch chooses between the other two, and the sandboxed start is also given the graph engine's
  // port and its runtime-url file.
  core::Result<pty::Spawned> spawned =
      secure ? pty::container::spawn_container(a.cmd, a.args, rows, cols, cwd, env, pane_id,
                                               a.workspace_id, setup)
      : sandboxed
          ? pty::spawn_sandboxed(
                a.cmd, a.args, rows, cols, cwd, env, setup,
                pty::sandbox::GraphAccess{graph::kEnginePort, graph::graph_dir() / "runtime-url"})
          : pty::spawn(a.cmd, a.args, rows, cols, cwd, env, setup);
  if (!spawned) {
    core::log::warn(kLog, fmt::format("spawn_pane PTY spawn FAILED (secure={} sandboxed={}): {}",
                                      secure, sandboxed, spawned.error().message));
    return core::fail(spawned.error().message);
  }
  // Workspaces with these prefixes get no agent row.
  if (!a.workspace_id.starts_with("copilot:") && !a.workspace_id.starts_with("observe:")) {
    if (auto agent = store.register_agent(a.workspace_id, a.cmd); !agent) {
      core::log::warn(kLog, fmt::format("spawn_pane register_agent FAILED workspace={}: {}",
                                        a.workspace_id, agent.error().message));
      // The process is already running here. Without this it would go on with no pane to show or
      // close it.
      spawned->handle.kill();
      return core::fail(agent.error().message);
    }
  }
  return Launched{std::move(*spawned), person_name};
}

// Called after the start has succeeded, so a failed launch leaves no session behind. When no
// session can be begun, the pane runs unrecorded.
std::optional<PaneRecorder> begin_session(App& app, const core::db::Pool& pool, const SpawnArgs& a,
                                          const std::string& pane_id, bool secure,
                                          const Prepared& p,
                                          const std::optional<std::string>& person_name) {
  core::provenance::SessionStart s;
  s.pane_id = pane_id;
  s.workspace_id = a.workspace_id;
  s.agent_kind = a.cmd;
  s.agent_name = a.agent_name;
  if (p.identity) s.person_id = p.identity->id;
  s.person_name = person_name;
  if (p.repo) {
    s.repo_id = p.repo->id;
    s.repo_name = p.repo->name;
  }
  s.cwd = p.paths.cwd;
  s.secure = secure;
  s.args = a.args;
  auto session = core::provenance::begin(pool, s, provenance_services());
  if (!session) return std::nullopt;
  // The strand runs the session's jobs one at a time on the pool's threads, so records posted to
  // it do not overlap.
  return PaneRecorder{*session, std::make_shared<asio::strand<asio::thread_pool::executor_type>>(
                                    asio::make_strand(app.runtime.blocking_executor()))};
}

void log_ok(const std::string& workspace_id, const std::string& pane_id) {
  core::log::info(kLog, fmt::format("spawn_pane OK workspace={} pane={}", workspace_id, pane_id));
}

OrderedJson spawn_answer(const std::string& pane_id, const SpawnArgs& a) {
  OrderedJson j = OrderedJson::object();
  j["id"] = pane_id;
  j["workspace_id"] = a.workspace_id;
  j["kind"] = a.cmd;
  j["status"] = "idle";
  j["rows"] = a.rows;
  j["cols"] = a.cols;
  return j;
}

// Puts the pane into the map; refused (and the new process ended) when another launch took
// the id meanwhile.
std::optional<std::string> insert_entry(PaneMap& panes, const std::string& pane_id,
                                        const SpawnArgs& a, const Prepared& p,
                                        const pty::PtyHandle& handle,
                                        std::shared_ptr<StatusCell> status,
                                        std::shared_ptr<SharedOutput> output,
                                        const std::optional<PaneRecorder>& recorder) {
  // The check in spawn_pane was made under a read lock released long ago, and launches in
  // different workspaces do not wait for each other. This one runs under the caller's write lock,
  // so its result still holds at the emplace.
  if (auto conflict = live_conflict(panes, pane_id)) {
    handle.kill();
    // Closes the session that was begun for this process, so it does not stay open for a pane that
    // never existed.
    if (recorder)
      pty_bridge::record(*recorder,
                         [](const core::provenance::Recorder& r) { r.finish("exited", "failed"); });
    return conflict;
  }
  PaneEntry entry;
  entry.workspace_id = a.workspace_id;
  entry.kind = a.cmd;
  // Kept as text; bytes in the path that are not UTF-8 are replaced.
  entry.cwd = lossy(p.paths.cwd);
  entry.pty = handle;
  entry.status = std::move(status);
  entry.output = std::move(output);
  entry.rows = a.rows;
  entry.cols = a.cols;
  entry.recorder = recorder;
  panes.emplace(pane_id, std::move(entry));
  return std::nullopt;
}

}  // namespace

// g++ 12 reports a mismatched operator delete for this coroutine's frame, which asio both
// allocates and frees through its own frame allocator: a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Reply> spawn_pane(Call& c, args::spawn_pane& in) {
  // Takes over the arguments before the first suspension; the jobs below refer to this copy in the
  // coroutine's frame.
  const SpawnArgs a = spawn_args(in);
  auto store = c.state().manager();
  if (!store) co_return failed(std::move(store).error());
  App& app = c.app;

  auto lock = launch_lock_for(a.workspace_id);
  // Held until the coroutine ends, so launches in one workspace run one after another and the next
  // sees the flags and panes this one has left.
  auto held = co_await lock->write();

  // The database, git and the start of the process wait on the blocking pool: an io thread
  // held here would stall other commands and the output of every pane that shares it.
  auto secure = co_await app.runtime.blocking([&] { return secure_and_command(*store, a); });
  if (!secure) co_return failed(std::move(secure).error());
  // An empty id is treated like an absent one and replaced by a new UUID.
  const std::string pane_id = a.pane_id && !a.pane_id->empty() ? *a.pane_id : core::uuid_v4();
  {
    // An early refusal, before any process is started. insert_entry repeats the check, as the lock
    // is released at the end of this block.
    auto panes = co_await app.state->panes->read();
    if (auto conflict = live_conflict(*panes, pane_id)) co_return core::fail(*conflict);
  }
  auto prepared = co_await app.runtime.blocking([&] { return prepare(*store, a); });
  if (!prepared) co_return failed(std::move(prepared).error());

  std::optional<graph::Membership> membership;
  // Looked up only for a pane with the graph enabled and a known identity. The result does no more
  // than add the organisation and team variables.
  if (prepared->identity && a.graph_enabled)
    membership = co_await graph::primary_membership(app.runtime, prepared->identity->id);

  auto launched = co_await app.runtime.blocking(
      [&] { return launch(*store, a, pane_id, *secure, *prepared, membership); });
  if (!launched) co_return failed(std::move(launched).error());

  auto status = std::make_shared<StatusCell>();
  auto output = std::make_shared<SharedOutput>();
  // No lock is needed yet: nothing else has a reference to this object before it goes into the
  // pane list.
  output->value.rows = a.rows;
  output->value.cols = a.cols;
  auto recorder = co_await app.runtime.blocking([&] {
    return begin_session(app, store->pool(), a, pane_id, *secure, *prepared, launched->person_name);
  });
  {
    // The entry goes in before the output loop starts, so a refused pane never gets a loop.
    auto panes = co_await app.state->panes->write();
    auto refused = insert_entry(*panes, pane_id, a, *prepared, launched->spawned.handle, status,
                                output, recorder);
    if (refused) co_return core::fail(*refused);
  }
  pty_bridge::Pane pane;
  pane.pane_id = pane_id;
  pane.kind = a.cmd;
  // The output is moved, since the loop is its one reader, while the handle is copied because the
  // map entry holds one too.
  pane.output = std::move(launched->spawned.output);
  pane.handle = launched->spawned.handle;
  pane.status = status;
  pane.shared_output = output;
  pane.recorder = recorder;
  pty_bridge::spawn_output_loop(app, std::move(pane));
  log_ok(a.workspace_id, pane_id);
  co_return spawn_answer(pane_id, a);
}
#pragma GCC diagnostic pop

namespace {

// The result is dropped on purpose: by now the pane is closed, and a scrollback that could not be
// deleted does not turn that into a failure.
void delete_saved_scrollback(const core::db::Pool& pool, const std::string& pane_id) {
  (void)core::workspace::WorkspaceManager(pool).delete_pane_buffer(pane_id);
}

}  // namespace

namespace {

// What send_input's fast body leaves for its task body when it declines.
struct InputHandover {
  // Set when the input is already queued on this terminal, behind input that waits for room:
  // only the flush is left.
  pty::PtyHandle queued_on;
  // Otherwise the input's place in line, taken when it arrived: the pane list was busy.
  Turnstile::Turn turn;
};

// A view, not a copy: the data must outlive each use of it.
std::string_view input_text(const Bytes& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

// A keystroke is written on the thread it arrives on whenever the terminal takes it at once:
// the pane list is free (tried, never waited for) and no earlier input of any pane is still on
// its way to a terminal. Input keeps its order through the terminal's own queue, which takes
// every input in arrival order, and through the line of input that could not be queued at once.
std::optional<Reply> send_input_now(Call& c, args::send_input& a) {
  AppState& state = c.state();
  auto decline = [&c](InputHandover left) -> std::optional<Reply> {
    c.handover = std::move(left);
    return std::nullopt;
  };
  // Earlier input is still waiting, so this one joins the line instead of overtaking it. The turn
  // is taken here, on arrival, because the task body may start later and in another order.
  if (state.input_line->busy()) return decline({.queued_on = {}, .turn = state.input_line->take()});
  pty::PtyHandle handle;
  {
    auto panes = state.panes->try_read();
    // Someone is changing the pane list. Waiting would hold up the delivering thread, so the input
    // takes its place in line and the task body waits instead.
    if (!panes) return decline({.queued_on = {}, .turn = state.input_line->take()});
    auto it = (*panes)->find(a.paneId);
    if (it == (*panes)->end()) return core::fail("pane not found");
    // Copied, so the pane list is released before the terminal is written to.
    handle = it->second.pty;
  }
  if (a.data.empty()) return OrderedJson(nullptr);
  // Never waits for the program: what the terminal has no room for stays queued in order.
  auto now = handle.send_input_nowait(input_text(a.data));
  if (!now) return failed(std::move(now).error());
  // True means the terminal took everything. False means that a rest is queued on it, so the
  // handle is passed on and the task body flushes without sending the data a second time.
  if (*now) return OrderedJson(nullptr);
  return decline({.queued_on = handle, .turn = {}});
}

// Only input that has to wait gets here: for the pane list (in its place in line) or for the
// program to read (on the blocking pool, which keeps the io threads free).
asio::awaitable<Reply> send_input(Call& c, args::send_input& a) {
  InputHandover left;
  // Moved out of the call, so that the turn belongs to this coroutine from here on.
  if (auto* h = std::any_cast<InputHandover>(&c.handover)) left = std::move(*h);
  pty::PtyHandle handle = left.queued_on;
  // No handle means that the data has not been queued anywhere yet: wait for its turn, find the
  // pane and queue it now. With a handle this whole part is skipped.
  if (!handle) {
    co_await c.state().input_line->wait(left.turn);
    {
      auto panes = co_await c.state().panes->read();
      auto it = panes->find(a.paneId);
      if (it == panes->end()) co_return core::fail("pane not found");
      // The pane is looked up after the wait, because it may have been closed during it.
      handle = it->second.pty;
    }
    if (a.data.empty()) co_return nullptr;
    auto now = handle.send_input_nowait(input_text(a.data));
    left.turn.leave();  // queued: later input may go on
    if (!now) co_return failed(std::move(now).error());
    if (*now) co_return nullptr;
  }
  // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice, which
  // here let go of the terminal's handle once too often.
  auto flush = [handle] { return handle.flush_input(); };
  // Waits until the program has read enough for the queue to empty, or until the write fails.
  auto written = co_await c.app.runtime.blocking(std::move(flush));
  if (!written) co_return failed(std::move(written).error());
  co_return nullptr;
}

asio::awaitable<Reply> resize_pty(Call& c, args::resize_pty& a) {
  const std::string& id = a.paneId;
  // The same minimum as at the launch, so a window folded down to nothing still leaves a usable
  // terminal.
  const auto r = std::max<std::uint16_t>(a.rows, 4);
  const auto k = std::max<std::uint16_t>(a.cols, 20);
  {
    auto panes = co_await c.state().panes->read();
    auto it = panes->find(id);
    if (it == panes->end()) co_return core::fail("pane not found");
    // Done under the read lock, which is enough as the map itself does not change. If it fails,
    // the recorded size stays as it was.
    auto resized = it->second.pty.resize(r, k);
    if (!resized) co_return failed(std::move(resized).error());
  }
  {
    auto panes = co_await c.state().panes->write();
    // The pane may have been closed between the two locks. There is then nothing to record, and
    // the answer is still null.
    if (auto it = panes->find(id); it != panes->end()) {
      it->second.rows = r;
      it->second.cols = k;
      // The output buffer has a mutex of its own, since the output loop shares it without going
      // through the pane list.
      std::lock_guard lock(it->second.output->mutex);
      it->second.output->value.rows = r;
      it->second.output->value.cols = k;
    }
  }
  co_return nullptr;
}

asio::awaitable<Reply> close_pane(Call& c, args::close_pane& a) {
  const std::string& id = a.paneId;
  // Filled before the entry is erased, as both are needed after the lock is gone.
  std::optional<PaneRecorder> recorder;
  AgentStatus status = AgentStatus::Idle;
  {
    auto panes = co_await c.state().panes->write();
    auto it = panes->find(id);
    // An unknown pane is not an error: its saved scrollback is still deleted below, so closing
    // twice is harmless.
    if (it != panes->end()) {
      if (it->second.recorder) {
        recorder = it->second.recorder;
        auto s = co_await it->second.status->read();
        status = s->value;
      }
      // Killed and removed under one write lock, so no other command finds a pane whose process
      // has been ended.
      it->second.pty.kill();
      panes->erase(it);
    }
  }
  // Outside the block, so that finishing the session does not hold up the other users of the pane
  // list.
  if (recorder) {
    std::string outcome = "closed";
    std::string name(core::types::agent_status_text(status));
    co_await pty_bridge::finish_session(*recorder, outcome, name);
  }
  if (auto pool = c.state().pool()) {
    // The job owns its copies of the pool and the id. Without a database there is no saved
    // scrollback to delete, and the step is skipped.
    auto job = [pool = *pool, pane = id] { delete_saved_scrollback(pool, pane); };
    co_await c.app.runtime.blocking(std::move(job));
  }
  co_return nullptr;
}

asio::awaitable<Reply> list_panes(Call& c) {
  OrderedJson out = OrderedJson::array();
  auto panes = co_await c.state().panes->read();
  for (const auto& [id, entry] : *panes) {
    // The lock order is the pane list first, then a pane's status, as in close_pane and
    // ack_pane_attention. Taking them the other way round could deadlock.
    auto s = co_await entry.status->read();
    out.push_back(pane_info(id, entry, s->value));
  }
  co_return out;
}

asio::awaitable<Reply> ack_pane_attention(Call& c, args::ack_pane_attention& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  auto it = panes->find(id);
  // The pane may have closed before the user's acknowledgement arrived, so this is answered as
  // done.
  if (it == panes->end()) co_return nullptr;
  auto s = co_await it->second.status->write();
  // Other states are left alone: an agent that has gone back to work must not be shown as idle.
  // The write lock on the status makes the test and the change one step.
  if (s->value == AgentStatus::AwaitingInput)
    pty_bridge::set_status(c.app, id, *s, it->second.recorder, AgentStatus::Idle);
  co_return nullptr;
}

asio::awaitable<Reply> subscribe_pane_output(Call& c, args::subscribe_pane_output& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  // Runs with the read lock held, so the pane cannot be removed while the subscription is set up.
  auto sub = pty_bridge::subscribe(c.app, *panes, id, a.channel, a.replay);
  if (!sub) co_return failed(std::move(sub).error());
  co_return OrderedJson(*sub);
}

asio::awaitable<Reply> unsubscribe_pane_output(Call& c, args::unsubscribe_pane_output& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  // Answers null whatever it finds, so a subscription may be ended after its pane has closed.
  pty_bridge::unsubscribe(*panes, id, a.channelId);
  co_return nullptr;
}

asio::awaitable<Reply> persist_pane_buffers(Call& c) {
  auto done = co_await pty_bridge::persist_pane_buffers(c.app);
  if (!done) co_return failed(std::move(done).error());
  co_return nullptr;
}

Reply get_persisted_pane_buffer(Call& c, args::get_persisted_pane_buffer& a) {
  const std::string& id = a.paneId;
  // The inner ZTRY reports a missing database, the outer one a failure to read the buffer.
  auto bytes = ZTRY(pty_bridge::get_persisted_pane_buffer(ZTRY(c.state().pool()), id));
  return bytes_json(bytes);
}

Reply list_terminal_apps(Call& c) {
  OrderedJson out = OrderedJson::array();
  auto& shell = c.app.shell;
  // Lets the detection fetch icons through the shell without knowing it. The reference is used
  // only during the call to detect() below.
  auto icons = [&shell](std::string_view icon, int size) { return shell.icon_png(icon, size); };
  for (const auto& app : t::detect(icons)) out.push_back(t::to_json(app));
  return out;
}

Reply open_terminal_at(Call&, args::open_terminal_at& a) {
  ZTRY(t::open_terminal_at(a.appId, a.dir));
  return OrderedJson(nullptr);
}

}  // namespace zindo::desktop::bodies
