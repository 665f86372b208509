// The core store's commands: sign-in listener, identity and friends, workspaces, workspace
// state and the prompt queue. Each runs as a task on the runtime; their database and file
// work runs on the blocking pool. Database failures answer the SQL client's own text.
#include <system_error>

#include "core/private_file.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/auth_callback.hpp"
#include "desktop/clipboard_image.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/events.hpp"

namespace zindo::desktop::bodies {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// Counted in bytes, 4 × 1024 × 1024; a text of exactly this size is still accepted.
constexpr std::size_t kStateMax = 4194304;

// Starts from an explicit array, so an empty vector answers [] and not null.
template <class T>
OrderedJson list_json(const std::vector<T>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) out.push_back(OrderedJson(r));
  return out;
}

// Validates JSON text without building it: keeps only the reader's error.
class SyntaxCheck : public nlohmann::json_sax<core::Json> {
 public:
  // Stays empty until parse_error runs. The other handlers return true, so they never stop the
  // reading themselves.
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse report failure. The exception can be of another kind than
  // parse_error, such as out_of_range for the number 1e999, so the test looks for the start that
  // the tags share. A message without a tag is kept whole.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at …": the reader's text without its tag.
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != what.npos)
      what.erase(0, tag + 2);
    error = std::move(what);
    return false;
  }
};

// A queue item's folder name must stay one plain component inside the queue folder.
bool plain_component(std::string_view id) {
  // queue_delete relies on this before a recursive removal. An empty name would join to the queue
  // folder itself and ".." to its parent, "a/b" would reach inside another folder, and a NUL would
  // cut the name short at the system call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

asio::awaitable<Reply> auth_callback_listen(Call& c) {
  auto port = co_await auth_callback::listen(c.app);
  if (!port) co_return Reply(std::unexpected(std::move(port).error()));
  co_return Reply(OrderedJson(*port));
}

// ---- identity and friends ----

Reply get_identity(Call& c) {
  // The inner ZTRY takes the store and the outer one the identity; a failure of either ends the
  // command with that error as its reply.
  return OrderedJson(ZTRY(ZTRY(c.state().manager()).get_or_create_identity()));
}

Reply set_handle(Call& c, args::set_handle& a) {
  auto handle = a.handle;
  ZTRY(ZTRY(c.state().manager()).set_handle(handle));
  return nullptr;
}

Reply add_friend(Call& c, args::add_friend& a) {
  auto handle = a.handle;
  auto store = ZTRY(c.state().manager());
  return OrderedJson(ZTRY(store.add_friend(handle)));
}

Reply list_friends(Call& c) {
  return list_json(ZTRY(ZTRY(c.state().manager()).list_friends()));
}

Reply remove_friend(Call& c, args::remove_friend& a) {
  auto id = a.id;
  ZTRY(ZTRY(c.state().manager()).remove_friend(id));
  return nullptr;
}

// ---- workspaces ----

Reply create_workspace(Call& c, args::create_workspace& a) {
  auto name = a.name;
  auto repo_path = a.repoPath;
  auto branch = a.branch;
  // Resolved before the store is opened, so a path that fails here adds no workspace. The
  // canonical path is what gets stored, not the caller's spelling.
  fs::path canonical = ZTRY(canonical_workspace_directory(repo_path));
  auto store = ZTRY(c.state().manager());
  auto w = ZTRY(store.create(name, core::utf8_lossy(canonical.native()), branch.value_or("main")));
  return workspace_info(w);
}

// Ends the panes first, then removes the stored workspace. The inner block releases the write lock
// before the database work starts, so other users of the pane map do not wait for it.
asio::awaitable<Reply> delete_workspace(Call& c, args::delete_workspace& a) {
  {
    // Ends the workspace's live panes; kill does not wait, so the lock is held briefly.
    auto panes = co_await c.state().panes->write();
    // The ids are gathered first because taking entries out inside the range-for would invalidate
    // the iterator it stands on.
    std::vector<std::string> doomed;
    for (const auto& [pane_id, entry] : *panes)
      if (entry.workspace_id == a.workspaceId) doomed.push_back(pane_id);
    for (const auto& pane_id : doomed) {
      // The node cannot be empty, since the id was read under this same lock. It owns the entry
      // until the end of the pass, after kill has run.
      auto node = panes->extract(pane_id);
      node.mapped().pty.kill();
    }
  }
  // The captures by reference hold because the coroutine stays suspended here until the lambda has
  // given its reply.
  co_return co_await c.app.runtime.blocking([&]() -> Reply {
    ZTRY(ZTRY(c.state().manager()).remove(a.workspaceId));
    return nullptr;
  });
}

Reply rename_workspace(Call& c, args::rename_workspace& a) {
  auto id = a.workspaceId;
  auto name = a.name;
  ZTRY(ZTRY(c.state().manager()).rename(id, name));
  return nullptr;
}

Reply list_workspaces(Call& c) {
  OrderedJson out = OrderedJson::array();
  auto store = ZTRY(c.state().manager());
  for (const auto& w : ZTRY(store.list())) out.push_back(workspace_info(w));
  return out;
}

Reply reorder_workspaces(Call& c, args::reorder_workspaces& a) {
  auto ids = a.ids;
  auto store = ZTRY(c.state().manager());
  ZTRY(store.reorder(ids));
  return nullptr;
}

// ---- workspace state ----

Reply save_workspace_state(Call& c, args::save_workspace_state& a) {
  auto id = a.workspaceId;
  auto state_json = a.stateJson;
  // Tested before the parse, so an oversized text costs no reading.
  if (state_json.size() > kStateMax) return core::fail("workspace state too large (max 4 MB)");
  SyntaxCheck check;
  // The last argument makes the reader strict: "{} x" fails because of what follows the value. Any
  // JSON value passes, even a bare 3. The text is saved as received, so its spacing and key order
  // survive.
  if (!core::Json::sax_parse(state_json, &check, nlohmann::detail::input_format_t::json, true))
    return core::fail("invalid workspace state JSON: " + check.error);
  ZTRY(ZTRY(c.state().manager()).save_state(id, state_json, core::now_epoch_seconds()));
  return nullptr;
}

Reply restore_workspace(Call& c, args::restore_workspace& a) {
  auto id = a.workspaceId;
  auto state = ZTRY(ZTRY(c.state().manager()).load_state(id));
  // A workspace with no saved state still gets a string, neither null nor an error.
  return OrderedJson(state.value_or(""));
}

// ---- prompt queue ----

Reply queue_add(Call& c, args::queue_add& a) {
  auto text = a.text;
  auto images = a.imageData;
  const std::string id = core::uuid_v4();
  std::vector<std::string> names;
  if (!images.empty()) {
    // The row and its folder share one id, which is how queue_delete finds the images again. A
    // prompt without images gets no folder.
    const fs::path folder = c.state().queue_images / id;
    ZTRY(create_private_dirs(folder));
    for (const auto& image : images) {
      // Images without bytes are skipped, so the stored list can be shorter than the one sent.
      if (image.bytes.empty()) continue;
      const std::string name = next_image_name(folder, sanitize_image_ext(image.ext));
      ZTRY(core::atomic_private_write(
          folder / name, {reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()}));
      names.push_back(name);
    }
  }
  // Holds bare file names, not paths, and is [] when there are none. The row goes in after the
  // files are written, so it names no image that failed to be saved.
  const std::string image_paths = core::Json(names).dump();
  auto store = ZTRY(c.state().manager());
  ZTRY(store.queue_add(id, text, image_paths, core::now_epoch_seconds()));
  // Read back so that the reply is the row as the store holds it.
  auto row = ZTRY(store.queue_get(id));
  if (!row) return core::fail("queue item vanished right after insert");
  return OrderedJson(*row);
}

Reply queue_list(Call& c) {
  return list_json(ZTRY(ZTRY(c.state().manager()).queue_list()));
}

// The folder holding each queued prompt's images in a folder named by its identifier, so
// that the queue can show them.
Reply queue_images_dir(Call& c) {
  return OrderedJson(core::utf8_lossy(c.state().queue_images.native()));
}

Reply queue_update_text(Call& c, args::queue_update_text& a) {
  auto id = a.id;
  auto text = a.text;
  ZTRY(ZTRY(c.state().manager()).queue_update_text(id, text));
  return nullptr;
}

Reply queue_delete(Call& c, args::queue_delete& a) {
  auto id = a.id;
  // The row goes first: if that fails, the command ends here and the images stay with their
  // prompt.
  ZTRY(ZTRY(c.state().manager()).queue_delete(id));
  if (plain_component(id)) {
    std::error_code ignored;
    // A missing folder is no error, as for a prompt without images. Other failures are dropped
    // too, because the row is already gone.
    fs::remove_all(c.state().queue_images / id, ignored);
  }
  return nullptr;
}

}  // namespace zindo::desktop::bodies
