// The shell's own commands ("plugin:<module>|<command>"), declared once in shell/commands.json:
// name, where the command runs, its typed arguments and its answer's type.
// desktop/commands_gen.py makes from it the table and argument decoding
// (shell/command_args.hpp), the GTK shell's dispatch to one handler per command, and the
// page's typed client. The desktop's access check decides before any of it which window may
// call which command; a command it admits that is not declared here is refused with the
// not-found text, like any unknown command.
//
// The page's shell calls were always read leniently, and still are: a value of another type
// counts as absent; only a missing required text is refused, with its error text.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace zindo::shell {

// Where a shell command runs: a handler of the window system's shell on its UI thread, or
// the desktop's dispatcher (the shell hands the request over; the work is the desktop's).
enum class Runs { Ui, Desktop };

struct ShellCommandRow {
  std::string_view name;
  Runs runs;
  std::span<const std::string_view> keys = {};  // the argument keys, in decoding order
  std::string_view args_in = {};  // the key of the object the arguments are read from, if any
  // The refusal text for the arguments `request` carries; nothing when they decode.
  std::optional<std::string> (*refuse)(const Request& request) = nullptr;
};

// Every shell command, one row each, as declared (generated).
std::span<const ShellCommandRow> shell_command_table();
// The row for `name` (exact match), or null.
inline const ShellCommandRow* find_shell_command(std::string_view name) {
  auto table = shell_command_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const ShellCommandRow& row) { return row.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// The readers the generated decoding uses.
namespace commands_detail {

inline const core::Json* field(const core::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// The value under `key` when there is one, else the arguments themselves.
inline const core::Json& args_in(const core::Json& args, const char* key) {
  const core::Json* o = field(args, key);
  return o ? *o : args;
}
inline std::optional<std::string> text(const core::Json& o, const char* key) {
  const core::Json* v = field(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
inline std::optional<bool> boolean(const core::Json& o, const char* key) {
  const core::Json* v = field(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
// A number, truncated toward zero and held within int's range (NaN counts as absent).
inline std::optional<int> integer(const core::Json& o, const char* key) {
  const core::Json* v = field(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (std::isnan(d)) return std::nullopt;
  d = std::clamp(d, static_cast<double>(std::numeric_limits<int>::min()),
                 static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(d);
}
inline core::Json raw(const core::Json& o, const char* key) {
  const core::Json* v = field(o, key);
  return v ? *v : core::Json(nullptr);
}
inline std::optional<Channel> channel(const core::Json& o, const char* key, const Caller& caller) {
  const core::Json* v = field(o, key);
  return v ? parse_channel(*v, caller) : std::nullopt;
}

}  // namespace commands_detail

}  // namespace zindo::shell
