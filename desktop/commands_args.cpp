// Argument decoding for IPC commands. The detail texts follow the JSON reader the front end's
// contract was written against: "invalid type: {found}, expected {wanted}" and
// "invalid value: {found}, expected {wanted}", with the found value rendered by its kind.
#include <fmt/core.h>

#include "core/util.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop {

// The command comes first in the parameters but second in the text: cmd "open" and key "path" give
// "invalid args `path` for command `open`: " and then the detail.
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

namespace args_detail {

namespace {

std::string quoted(const std::string& s) {
  return "\"" + core::escape_debug(s, true) + "\"";
}

// The JSON writer puts a plus sign in large exponents; dropping it turns 1e+20 into 1e20. Whole
// numbers keep their fraction, so 5.0 stays 5.0.
std::string float_text(double d) {
  std::string s = core::Json(d).dump();
  std::string out;
  for (char c : s)
    if (c != '+') out += c;
  return out;
}

}  // namespace

// Arrays and objects are named by kind alone, which keeps their contents out of the error text;
// numbers, booleans and strings show their value.
std::string unexpected(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // Unsigned numbers need their own case: read as int64_t, 18446744073709551615 would print as
    // -1.
    case core::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case core::Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case core::Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case core::Json::value_t::string:
      return "string " + quoted(v.get_ref<const std::string&>());
    case core::Json::value_t::array:
      return "sequence";
    case core::Json::value_t::object:
      return "map";
    case core::Json::value_t::binary:  // a long byte array as the message reader holds it
      return "sequence";
    default:
      return "bytes";
  }
}

std::string invalid_type(const core::Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const core::Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

// A whole number outside the range is an invalid value, anything else an invalid type. For u8, 300
// and -1 give the first, while 1.5 and "7" give the second. On a range error out may already hold
// the refused number, so callers must not use it.
std::optional<std::string> unsigned_in(const core::Json& v, std::uint64_t max,
                                       std::string_view name, std::uint64_t& out) {
  // Tested first because is_number_integer is also true for unsigned numbers.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    if (out > max) return invalid_value(v, name);
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // signed, so negative here
    if (v.get<std::int64_t>() < 0) return invalid_value(v, name);
    // A signed JSON number can hold zero or more when it was built from a signed C++ integer, so
    // it gets the same upper limit.
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (out > max) return invalid_value(v, name);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

std::optional<std::string> Decoder<std::int64_t>::run(const core::Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared before the cast: 9223372036854775808 is one above the limit and would become
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(v, "i64");
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return invalid_type(v, "i64");
}

std::optional<std::string> Decoder<Bytes>::run(const core::Json& v, Bytes& out) {
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    out.assign(bytes.begin(), bytes.end());
    return std::nullopt;
  }
  if (!v.is_array()) return invalid_type(v, "a sequence");
  const auto& items = v.get_ref<const core::Json::array_t&>();
  // Sized once and then filled by index, so i must advance exactly once per item.
  out.resize(items.size());
  std::size_t i = 0;
  for (const auto& item : items) {
    // The common case, a small unsigned number, without the general path.
    if (const auto* x = item.get_ptr<const core::Json::number_unsigned_t*>(); x && *x <= 255) {
      out[i++] = static_cast<std::uint8_t>(*x);
      continue;
    }
    if (const auto* x = item.get_ptr<const core::Json::number_integer_t*>();
        x && *x >= 0 && *x <= 255) {
      out[i++] = static_cast<std::uint8_t>(*x);
      continue;
    }
    // Numbers from 0 to 255 were taken above, so this call supplies the error text: 256 gives
    // "invalid value: integer `256`, expected u8".
    std::uint8_t b = 0;
    if (auto e = Decoder<std::uint8_t>::run(item, b)) {
      // Drops the partly filled buffer, whose unread tail would otherwise look like zero bytes.
      out.clear();
      return e;
    }
    out[i++] = b;
  }
  return std::nullopt;
}

std::optional<std::string> Decoder<StringMap>::run(const core::Json& v, StringMap& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  out.clear();
  for (const auto& [k, item] : v.items()) {
    std::string s;
    // The first value that is not a string ends the decoding. Entries added before it stay in out,
    // so the map is usable only on success.
    if (auto e = Decoder<std::string>::run(item, s)) return e;
    out.emplace(k, std::move(s));
  }
  return std::nullopt;
}

std::optional<std::string> Decoder<ImagePair>::run(const core::Json& v, ImagePair& out) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return invalid_type(v, kTuple);
  // A short array is refused before its elements are read, which also keeps v[0] and v[1] in
  // bounds.
  if (v.size() < 2) return fmt::format("invalid length {}, expected {}", v.size(), kTuple);
  if (auto e = Decoder<Bytes>::run(v[0], out.bytes)) return e;
  if (auto e = Decoder<std::string>::run(v[1], out.ext)) return e;
  // Extra elements are reported only after the first two decode. [[1], "png", 0] fails with length
  // 3, but ["x", "png", 0] fails on the type of "x".
  if (v.size() > 2)
    return fmt::format("invalid length {}, expected fewer elements in array", v.size());
  return std::nullopt;
}

// There are three outcomes: an error for a raw body, null for an absent key, and otherwise a
// pointer into r.args. The pointer holds only while the request is neither moved nor changed.
core::Result<const core::Json*> lookup(const shell::Request& r, std::string_view key) {
  if (r.raw_body)
    return core::fail(invalid_args(
        r.cmd, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    r.cmd, key)));
  // Arguments that are not an object count as having no keys, so take treats optional ones as not
  // given and reports required ones as missing.
  if (!r.args.is_object()) return nullptr;
  auto it = r.args.find(key);
  if (it == r.args.end()) return nullptr;
  return &*it;
}

std::string too_long(std::size_t length, std::size_t max) {
  return fmt::format("invalid length {}, expected at most {} bytes", length, max);
}

// The key and command appear twice, in the invalid_args frame and in the detail: "invalid args
// `path` for command `open`: command open missing required key path".
std::string missing(std::string_view cmd, std::string_view key) {
  return invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
}

}  // namespace args_detail

core::OrderedJson bytes_json(std::span<const std::uint8_t> bytes) {
  // Made as an array from the start, so empty input gives [] and not null, and the get_ref below
  // finds the type it needs.
  core::OrderedJson out = core::OrderedJson::array();
  auto& arr = out.get_ref<core::OrderedJson::array_t&>();
  arr.reserve(bytes.size());
  for (auto b : bytes) arr.emplace_back(static_cast<std::uint64_t>(b));
  return out;
}

}  // namespace zindo::desktop
