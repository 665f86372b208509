/*
 * Runs the updater's check, download and install steps away from the calling thread and answers
 * each request once. dispatch_updater recognises the command, takes over its responder and posts a
 * job to the blocking pool. The steps share one updater::State under its mutex: check records the
 * release on offer, download needs that offer and stores the data, and install needs both. They
 * therefore have to run in that order, though separate commands may carry them out.
 */
#include "desktop/commands_updater.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/updater.hpp"
#include "shell/command_args.hpp"

namespace zindo::desktop {
namespace {

// Smaller chunks are added up until they reach this many.
constexpr std::uint64_t kProgressStep = 256 * 1024;  // bytes between progress events

// Does nothing without a channel, so the callers need not test for one.
void send(shell::Shell& shell, const std::optional<shell::Channel>& channel,
          const core::Json& event) {
  if (!channel) return;
  std::string text = event.dump();
  shell.send_channel(*channel, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The settings are copied under the lock and the lock is let go during the request, so a slow
// server does not block other users of the state.
core::Result<core::OrderedJson> check(updater::State& st) {
  std::string current = config::app_config().version;
  updater::Settings settings;
  {
    std::lock_guard lock(st.mu);
    settings = st.settings;
  }
  auto release = ZTRY(updater::check(settings, current));
  std::lock_guard lock(st.mu);
  // Assigned even when there is no release, which withdraws an earlier offer. A failed check
  // returns before this and leaves the old offer standing.
  st.offered = release;
  if (!release) return core::OrderedJson(nullptr);
  return core::OrderedJson{{"version", release->version},
                           {"currentVersion", current},
                           {"date", release->pub_date},
                           {"body", release->notes}};
}

core::Result<> download(App& app, updater::State& st, const std::optional<shell::Channel>& ch) {
  updater::Settings settings;
  updater::Release release;
  std::filesystem::path folder;
  {
    std::lock_guard lock(st.mu);
    if (!st.offered) return core::fail("no update is on offer: check for one first");
    settings = st.settings;
    release = *st.offered;
    folder = st.program.parent_path();
  }
  bool started = false;
  std::uint64_t pending = 0;
  // "Started" waits for the first chunk, because the total arrives with it. With chunks of 102400
  // bytes, the third brings pending to 307200, which is sent as one event, and the count begins
  // again at 0.
  auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      send(app.shell, ch,
           {{"event", "Started"},
            {"data", {{"contentLength", total ? core::Json(*total) : core::Json(nullptr)}}}});
    }
    pending += chunk;
    if (pending >= kProgressStep) {
      send(app.shell, ch, {{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
      pending = 0;
    }
  };
  auto data = updater::download(settings, release, folder, progress);
  // Sends the remainder below the step before the result is looked at, so the chunk lengths add up
  // to the bytes reported even when the download failed.
  if (pending) send(app.shell, ch, {{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
  if (!data) return std::unexpected(data.error());
  send(app.shell, ch, {{"event", "Finished"}});
  std::lock_guard lock(st.mu);
  st.downloaded = std::move(*data);
  return {};
}

// Keeps the lock throughout, so a check running at the same time cannot change the offer whose
// signature is being used.
core::Result<> install(updater::State& st) {
  std::lock_guard lock(st.mu);
  if (!st.offered || !st.downloaded) return core::fail("no update has been downloaded");
  // Checked again as it is copied into place: only verified bytes replace the program.
  ZTRY(updater::install(st.program, *st.downloaded, st.settings.pubkey, st.offered->signature));
  // Cleared after success alone: a failed install can be tried again without a new download.
  st.downloaded.reset();
  return {};
}

}  // namespace

bool dispatch_updater(App& app, shell::Request& request) {
  // The shell's declaration names the commands it hands over; the updater's are ours.
  const shell::ShellCommandRow* row = shell::find_shell_command(request.cmd);
  if (!row || row->runs != shell::Runs::Desktop || !request.cmd.starts_with(kUpdaterPrefix))
    return false;
  std::string what = request.cmd.substr(kUpdaterPrefix.size());
  if (what != "check" && what != "download" && what != "install" && what != "download_and_install")
    return false;
  // From here on the request is ours: each path below must answer through this responder and
  // return true.
  shell::Responder respond = std::move(request.respond);
  request.respond = {};
  if (!app.state) {
    respond.err("zindo is still starting; try again in a moment");
    return true;
  }
  // The progress channel, where the command takes one (a value that is not one counts as none).
  std::optional<shell::Channel> channel;
  if (what == "download") {
    if (auto a = shell::decode_updater_download(request)) channel = a->onEvent;
  } else if (what == "download_and_install") {
    if (auto a = shell::decode_updater_download_and_install(request)) channel = a->onEvent;
  }
  // The job shares ownership of the updater state, but holds the App by plain pointer, so the App
  // must outlive it.
  std::shared_ptr<updater::State> st = app.state->updater;
  App* a = &app;
  app.runtime.post_blocking([a, st, what, channel, respond = std::move(respond)]() mutable {
    core::Result<core::OrderedJson> r = core::OrderedJson(nullptr);
    if (what == "check") {
      r = check(*st);
    } else {
      // Begins as success, so a plain "install" goes straight to the install step, while
      // "download_and_install" reaches it only if the download succeeded.
      core::Result<> done;
      if (what != "install") done = download(*a, *st, channel);
      if (done && what != "download") done = install(*st);
      if (!done) r = std::unexpected(done.error());
    }
    if (!r) {
      core::log::warn("zindo_desktop_lib::updater", "update step failed",
                      {{"step", what}, {"error", r.error().message}});
      respond.err(r.error().message);
    } else {
      respond.ok(r->dump());
    }
  });
  return true;
}

}  // namespace zindo::desktop
