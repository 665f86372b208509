/*
 * Finds the table row for a request, runs the body that row holds and sends the Reply through the
 * request's responder. dispatch_command offers the request to the updater first, then moves the
 * responder out and chooses by the row's kind: inline and sync bodies answer before it returns,
 * async bodies are spawned through run_async, and fast bodies fall back to run_async when they
 * decline. A standard exception thrown by a body becomes an error reply. The remaining functions
 * are file and folder helpers whose failures carry the system's error text.
 */
#include "desktop/commands.hpp"
#include "desktop/commands_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <unordered_map>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/util.hpp"

namespace zindo::desktop {

namespace {

// Names by text, built once; lookups hash a string_view and never allocate. Names outside
// the table's length range are refused before hashing.
struct Index {
  std::unordered_map<std::string_view, const CommandRow*> rows;
  // The bounds start at opposite extremes so that the first row sets both. With an empty table
  // they stay there and find_command refuses every name.
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;
};

const Index& index() {
  // Built on the first call, which the language makes thread-safe, and never deleted. The map's
  // keys are views of the rows' names, so the table must outlive it.
  static const Index* built = [] {
    auto* ix = new Index();
    ix->rows.reserve(command_table().size() * 2);
    for (const auto& row : command_table()) {
      ix->rows.emplace(row.name, &row);
      ix->shortest = std::min(ix->shortest, row.name.size());
      ix->longest = std::max(ix->longest, row.name.size());
    }
    return ix;
  }();
  return *built;
}

void answer(const shell::Responder& respond, Reply reply) {
  if (reply) {
    // Invalid UTF-8 in a result is replaced while dumping. The strict default would throw here,
    // outside the try blocks around the bodies, and no answer would be sent.
    respond.ok(reply->dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace));
  } else {
    respond.err(std::move(reply.error().message));
  }
}

Reply run_sync(SyncBody body, Call& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

// An exception counts as an answer, so a fast body that throws is not retried as a task; only an
// empty optional leads to the task body.
std::optional<Reply> run_fast(FastBody body, Call& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

// The parameters are values because the coroutine may outlive the dispatch call. Call::app refers
// to the copy in this coroutine's frame, not to the dispatcher's App.
asio::awaitable<void> run_async(AsyncBody body, App app, shell::Request request,
                                std::shared_ptr<void> decoded, std::any handover,
                                shell::Responder respond) {
  Call call{app, std::move(request), std::move(decoded), std::move(handover)};
  Reply reply = core::fail("the command ended without an answer");
  try {
    reply = co_await body(call);
  } catch (const std::exception& e) {
    reply = core::fail(e.what());
  }
  answer(respond, std::move(reply));
}

}  // namespace

const CommandRow* find_command(std::string_view name) {
  const Index& ix = index();
  if (name.size() < ix.shortest || name.size() > ix.longest) return nullptr;
  auto it = ix.rows.find(name);
  return it == ix.rows.end() ? nullptr : it->second;
}

bool dispatch_command(App& app, shell::Request& request) {
  // The updater comes before the app.state check, so a request it takes is not turned away by the
  // startup answer below.
  if (dispatch_updater(app, request)) return true;
  const CommandRow* row = find_command(request.cmd);
  // Nothing has been moved out of the request yet, so the shell can still handle it after false.
  if (!row) return false;
  shell::Responder respond = std::move(request.respond);
  request.respond = {};
  // Call::state() dereferences app.state, so no body from the table may run while it is null.
  if (!app.state) {
    respond.err("zindo is still starting; try again in a moment");
    return true;
  }
  if (row->kind == Kind::Async) {
    app.runtime.spawn(
        run_async(row->async, app, std::move(request), nullptr, std::any(), std::move(respond)));
    return true;
  }
  Call call{app, std::move(request)};
  if (row->kind == Kind::Fast) {
    if (auto now = run_fast(row->fast, call)) {
      answer(respond, std::move(*now));
      return true;
    }
    // The request moves on together with what the fast body decoded and left in handover, since
    // call itself ends with this function.
    app.runtime.spawn(run_async(row->async, app, std::move(call.request), std::move(call.decoded),
                                std::move(call.handover), std::move(respond)));
    return true;
  }
  answer(respond, run_sync(row->sync, call));
  return true;
}

std::string io_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) +
         ")";
}

std::string io_error_text(const std::error_code& ec) {
  // Values in these two categories are errno numbers on POSIX. Codes of other categories are not,
  // so they keep their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

core::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::fail(io_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(io_error_text(errno));
  std::size_t done = 0;
  // write may take only part of the text: if 4096 of 10000 bytes are taken, the next round starts
  // at offset 4096 with 5904 left.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(io_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return core::fail(io_error_text(errno));
  return {};
}

core::Result<> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The root is its own parent, so the comparison ends the recursion there. For a/b/c with only a
  // present, the call for a/b runs first and then c is made.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = dir.parent_path();
    if (!std::filesystem::exists(parent, ec)) ZTRY(create_private_dirs(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Something else may have created the folder since the first check, which is fine; an ordinary
    // file of that name is still an error.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return core::fail(io_error_text(err));
  }
  return {};
}

core::Result<std::filesystem::path> canonical_workspace_directory(std::string_view path) {
  namespace fs = std::filesystem;
  if (path.find('\0') != std::string_view::npos)
    return core::fail("working directory '" + std::string(path) +
                      "' is not accessible: file name contained an unexpected NUL byte");
  std::error_code ec;
  // Symbolic links are resolved before the checks below, so a link to the root or the home
  // directory is refused like the directory itself.
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec)
    return core::fail("working directory '" + std::string(path) +
                      "' is not accessible: " + io_error_text(ec));
  if (!fs::is_directory(canonical, ec)) return core::fail("working directory must be a directory");
  // A folder the user cannot enter or list would only fail later, when its first pane starts.
  if (::access(canonical.c_str(), R_OK | X_OK) != 0)
    return core::fail("working directory '" + std::string(path) +
                      "' is not accessible: " + io_error_text(errno));
  if (canonical == canonical.root_path())
    return core::fail("working directory may not be the filesystem root");
  if (const char* home = std::getenv("HOME")) {
    // HOME is resolved as well, so both sides compare as real paths. Only the home directory
    // itself is refused; folders inside it pass.
    fs::path home_c = fs::canonical(fs::path(home), ec);
    if (!ec && home_c == canonical)
      return core::fail("working directory may not be the user's home directory");
  }
  return canonical;
}

}  // namespace zindo::desktop
