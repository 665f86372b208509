// An application on the headless shell for in-process tests: a fresh workspace database in a
// temporary data directory, a small runtime, and the state every command uses.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "core/db.hpp"
#include "core/tests/support/test_support.hpp"
#include "desktop/commands.hpp"
#include "desktop/state.hpp"
#include "shell/headless.hpp"

namespace zindo::testing {

struct TestApp {
  TempDir data;
  shell::HeadlessShell shell;
  desktop::Runtime runtime{2, 2};
  desktop::App app{shell, runtime, make_state(data.path())};

  static std::shared_ptr<desktop::AppState> make_state(const std::filesystem::path& dir) {
    auto pool = core::db::init_pool(dir / "zindo.db");
    if (!pool) ADD_FAILURE() << pool.error().message;
    std::filesystem::create_directories(dir / "queue-images");
    return std::make_shared<desktop::AppState>(std::move(*pool), dir / "queue-images");
  }

  // Dispatches a request and waits for its answer; nullopt when the name is not ours.
  std::optional<shell::Answer> run(std::string cmd, core::Json args = core::Json::object()) {
    std::promise<shell::Answer> p;
    shell::Request r;
    r.cmd = std::move(cmd);
    r.args = std::move(args);
    r.caller = {"main", "zindo://localhost"};
    r.respond = shell::Responder([&](shell::Answer a) { p.set_value(std::move(a)); });
    if (!desktop::dispatch_command(app, r)) return std::nullopt;
    return p.get_future().get();
  }
};

}  // namespace zindo::testing
