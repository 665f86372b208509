// The IPC command layer: the table of the program's command names, `dispatch_command` that
// the shell calls for every request, argument decoding with the front end's error texts, and
// the context (`Call`) a command body receives.
//
// The commands are declared once, in desktop/commands.json: name, where the body runs, the
// typed arguments and the answer's type. desktop/commands_gen.py makes from it the table
// (command_table.cpp), each command's argument struct and body declaration
// (desktop/command_bodies.hpp) and the front end's client. A body receives its arguments
// decoded; a bad or missing one is refused with its error text before the body runs.
//
// Inline and sync bodies run on the thread that delivers the request and answer before
// `dispatch_command` returns; blocking bodies run on the runtime's blocking pool; task bodies
// are coroutines started on the runtime. A fast command has two bodies: a plain one tried first
// on the thread that delivers the request, which never waits (no async lock, database, git or
// blocking write) and either answers there or declines, and a task body that then does the
// work as a task command would. ZTRY cannot be used inside a coroutine, so a task puts
// its fallible steps in a plain function, usually the one it runs on the blocking pool. Every
// body returns a `Reply`: the JSON result (objects keep their keys in insertion order) or an
// error whose message is the answer text.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

using Reply = core::Result<core::OrderedJson>;

// Argument types beyond the plain ones (std::string, bool, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, std::vector<T>, std::optional<T>).
using Bytes = std::vector<std::uint8_t>;
using StringMap = std::map<std::string, std::string>;
struct ImagePair {
  Bytes bytes;
  std::string ext;
};
// Text that becomes a path or a program argument. The system reads such text only up to a
// NUL, so "a\0b" would name "a": a NUL is refused as an invalid value instead.
struct OsText {
  std::string value;
};

// The JSON reader's detail text for a value that is not a T ("invalid type: …, expected …"
// or "invalid value: …, expected …"), or nothing when the value converts.
template <class T>
std::optional<std::string> decode_value(const core::Json& value, T& out);

// The full argument error text.
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view detail);

// What a body is given beside its decoded arguments: the application and the request.
struct Call {
  App& app;
  shell::Request request;
  // For the task body of a fast command whose fast body declined: the arguments that were
  // decoded for it (kept by the generated code, so they are not decoded twice) and whatever the
  // fast body left for the task body.
  std::shared_ptr<void> decoded{};
  std::any handover{};

  AppState& state() const { return *app.state; }
};

enum class Kind { Inline, Sync, Async, Fast };
using SyncBody = Reply (*)(Call&);
using AsyncBody = asio::awaitable<Reply> (*)(Call&);
// The answer now, or nothing: then the command's task body runs.
using FastBody = std::optional<Reply> (*)(Call&);

struct CommandRow {
  std::string_view name;
  Kind kind;
  SyncBody sync = nullptr;                      // Inline and Sync
  AsyncBody async = nullptr;                    // Async, and Fast after its fast body declined
  std::span<const std::string_view> keys = {};  // the argument keys, in decoding order
  bool blocking = false;                        // Async on the blocking pool
  FastBody fast = nullptr;                      // Fast
};

// Every command of the program, one row each, as declared (generated).
std::span<const CommandRow> command_table();
// The row for `name` (exact, case-sensitive match), or null. Does not allocate.
const CommandRow* find_command(std::string_view name);

// Handles one request (see shell::Dispatcher): false leaves it untouched for the shell.
bool dispatch_command(App& app, shell::Request& request);

// JSON for a result of bytes: an array of numbers.
core::OrderedJson bytes_json(std::span<const std::uint8_t> bytes);

// Refusal of a folder a pane or workspace may not use; the canonical path otherwise.
core::Result<std::filesystem::path> canonical_workspace_directory(std::string_view path);

// The operating system's text for an I/O error with its code: "No such file or directory
// (os error 2)".
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(int errno_value);
// Creates `dir` and its missing parents, each new folder owner-only (0700).
core::Result<> create_private_dirs(const std::filesystem::path& dir);
// The whole file; the I/O error's text when it cannot be read.
core::Result<std::string> read_whole_file(const std::filesystem::path& path);
// Creates or replaces `path` with `text` (a new file gets 0666 less the umask).
core::Result<> write_whole_file(const std::filesystem::path& path, std::string_view text);

// ---- argument decoding (templates) ----

namespace args_detail {

// How the JSON reader names an unexpected value: "integer `5`", "string \"x\"", "null"…
std::string unexpected(const core::Json& value);
std::string invalid_type(const core::Json& value, std::string_view expected);
std::string invalid_value(const core::Json& value, std::string_view expected);
std::optional<std::string> unsigned_in(const core::Json& v, std::uint64_t max,
                                       std::string_view name, std::uint64_t& out);

template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static std::optional<std::string> run(const core::Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
  }
};
template <>
struct Decoder<bool> {
  static std::optional<std::string> run(const core::Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  }
};

template <>
struct Decoder<OsText> {
  static std::optional<std::string> run(const core::Json& v, OsText& out) {
    if (auto e = Decoder<std::string>::run(v, out.value)) return e;
    if (out.value.find('\0') != std::string::npos)
      return invalid_value(v, "a string without NUL characters");
    return std::nullopt;
  }
};

template <class U>
inline constexpr std::string_view unsigned_name = "";
template <>
inline constexpr std::string_view unsigned_name<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view unsigned_name<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view unsigned_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view unsigned_name<std::uint64_t> = "u64";

template <class U>
requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) struct Decoder<U> {
  static std::optional<std::string> run(const core::Json& v, U& out) {
    std::uint64_t x = 0;
    if (auto e = unsigned_in(v, std::numeric_limits<U>::max(), unsigned_name<U>, x)) return e;
    out = static_cast<U>(x);
    return std::nullopt;
  }
};

template <>
struct Decoder<std::int64_t> {
  static std::optional<std::string> run(const core::Json& v, std::int64_t& out);
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::optional<std::string> run(const core::Json& v, std::vector<T>& out) {
    if (v.is_binary()) {  // a long byte array as the message reader holds it
      core::Json items = v;
      core::binary_to_arrays(items);
      return run(items, out);
    }
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      T x{};
      if (auto e = Decoder<T>::run(item, x)) return e;
      out.push_back(std::move(x));
    }
    return std::nullopt;
  }
};

// Bytes have their own loop: pane input and images can be large.
template <>
struct Decoder<Bytes> {
  static std::optional<std::string> run(const core::Json& v, Bytes& out);
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<std::string> run(const core::Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T x{};
    if (auto e = Decoder<T>::run(v, x)) return e;
    out = std::move(x);
    return std::nullopt;
  }
};

template <>
struct Decoder<StringMap> {
  static std::optional<std::string> run(const core::Json& v, StringMap& out);
};
template <>
struct Decoder<ImagePair> {
  static std::optional<std::string> run(const core::Json& v, ImagePair& out);
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The argument's JSON, or null when absent; the error when the call carried raw bytes.
core::Result<const core::Json*> lookup(const shell::Request& r, std::string_view key);
std::string missing(std::string_view cmd, std::string_view key);

}  // namespace args_detail

template <class T>
std::optional<std::string> decode_value(const core::Json& value, T& out) {
  return args_detail::Decoder<T>::run(value, out);
}

namespace args_detail {

// Decodes argument `key` of the request. A missing key is refused and null is a type error,
// unless T is std::optional, for which both mean "not given". The generated decoding calls
// this; bodies receive its results.
template <class T>
core::Result<T> take(const shell::Request& request, std::string_view key) {
  const core::Json* v = ZTRY(lookup(request, key));
  if (!v) {
    if constexpr (is_optional<T>)
      return T{};
    else
      return core::fail(missing(request.cmd, key));
  }
  if constexpr (std::is_same_v<T, shell::Channel>) {
    if (auto ch = shell::parse_channel(*v, request.caller)) return *ch;
    return core::fail(invalid_args(request.cmd, key, shell::kNotAChannel));
  } else if constexpr (std::is_same_v<T, core::Json>) {
    core::Json raw = *v;
    core::binary_to_arrays(raw);
    return raw;
  } else {
    T out{};
    if (auto e = decode_value(*v, out)) return core::fail(invalid_args(request.cmd, key, *e));
    return out;
  }
}

// The detail text for a value of `length` bytes where at most `max` are taken.
std::string too_long(std::size_t length, std::size_t max);

// As above, refusing a byte array or text of more than `max` bytes before decoding it, so an
// oversized argument costs no copy.
template <class T>
core::Result<T> take(const shell::Request& request, std::string_view key, std::size_t max) {
  const core::Json* v = ZTRY(lookup(request, key));
  std::size_t length = 0;
  if (v && v->is_array()) length = v->size();
  if (v && v->is_binary()) length = v->get_binary().size();
  if (v && v->is_string()) length = v->get_ref<const std::string&>().size();
  if (length > max) return core::fail(invalid_args(request.cmd, key, too_long(length, max)));
  return take<T>(request, key);
}

// Path text as the body uses it: plain strings.
inline std::string plain(OsText t) {
  return std::move(t.value);
}
inline std::optional<std::string> plain(std::optional<OsText> t) {
  if (!t) return std::nullopt;
  return std::move(t->value);
}
inline std::vector<std::string> plain(std::vector<OsText> ts) {
  std::vector<std::string> out;
  out.reserve(ts.size());
  for (auto& t : ts) out.push_back(std::move(t.value));
  return out;
}
inline std::optional<std::vector<std::string>> plain(std::optional<std::vector<OsText>> ts) {
  if (!ts) return std::nullopt;
  return plain(std::move(*ts));
}

}  // namespace args_detail

}  // namespace zindo::desktop
