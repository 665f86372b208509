#include "core/json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace zindo::core {
namespace {

// What every builder shares: nlohmann's SAX error hook and the depth count. A builder
// returns false from a start event once the input nests too deep, which stops the parser
// before it reads further; nlohmann's own parser keeps its state on the heap, so the depth
// of the input never reaches the stack.
class SaxBase {
 public:
  bool binary(Json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    // "[json.exception.parse_error.101] parse error at …": keep the readable part.
    if (auto p = error.find("] "); error.starts_with("[json.exception") && p != error.npos)
      error = error.substr(p + 2);
    return false;
  }

  std::string error;
  bool too_deep = false;

 protected:
  bool enter() {
    if (++depth_ <= kJsonMaxDepth) return true;
    too_deep = true;
    return false;
  }
  void leave() { --depth_; }

 private:
  std::size_t depth_ = 0;
};

// Builds a JsonValue, keeping repeated keys.
class ValueBuilder : public SaxBase {
 public:
  bool null() { return put(JsonValue{nullptr}); }
  bool boolean(bool b) { return put(JsonValue{b}); }
  bool number_integer(Json::number_integer_t n) { return put(JsonValue{int64_t(n)}); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(JsonValue{uint64_t(n)}); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return put(JsonValue{d}); }
  bool string(Json::string_t& s) { return put(JsonValue{std::move(s)}); }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    open_.push_back(JsonValue{JsonValue::Object{}});
    return true;
  }
  bool key(Json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open_.push_back(JsonValue{JsonValue::Array{}});
    return true;
  }
  bool end_array() { return close(); }

  JsonValue root;

 private:
  bool put(JsonValue v) {
    if (open_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& top = open_.back();
    if (auto* obj = std::get_if<JsonValue::Object>(&top.v)) {
      obj->push_back({std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    } else {
      std::get<JsonValue::Array>(top.v).push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    leave();
    JsonValue done = std::move(open_.back());
    open_.pop_back();
    return put(std::move(done));
  }

  std::vector<JsonValue> open_;
  std::vector<std::string> keys_;
};

// Builds a nlohmann DOM in place. Only the innermost open container grows, so the pointers
// to the open containers stay valid. Given byte runs (see parse_json_bytes), the nulls that
// stand for them, counted in document order, become their binary values.
class DomBuilder : public SaxBase {
 public:
  struct ByteRun {
    std::size_t null_index;
    std::vector<std::uint8_t> bytes;
  };
  explicit DomBuilder(std::vector<ByteRun> runs = {}) : runs_(std::move(runs)) {}

  bool null() {
    std::size_t index = nulls_++;
    if (next_ < runs_.size() && runs_[next_].null_index == index)
      return put(Json::binary(std::move(runs_[next_++].bytes)));
    return put(nullptr);
  }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Json::number_integer_t n) { return put(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(n); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return put(d); }
  bool string(Json::string_t& s) { return put(std::move(s)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  Json root;

 private:
  Json& slot() {
    if (open_.empty()) return root;
    Json& top = *open_.back();
    if (top.is_array()) return top.get_ref<Json::array_t&>().emplace_back();
    return top.get_ref<Json::object_t&>()[key_];  // of equal keys the last wins
  }
  bool put(Json v) {
    slot() = std::move(v);
    return true;
  }
  bool open(Json empty) {
    if (!enter()) return false;
    Json& s = slot();
    s = std::move(empty);
    open_.push_back(&s);
    return true;
  }
  bool close() {
    leave();
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  std::string key_;
  std::vector<ByteRun> runs_;
  std::size_t next_ = 0;
  std::size_t nulls_ = 0;
};

// Reads the array of integers 0..255 opening at text[at] == '[' ("[1, 2,3]"), or nothing when
// it holds anything else (the general parser then reads it, and reports its faults). `end` is
// set past the closing bracket.
std::optional<std::vector<std::uint8_t>> byte_run(std::string_view text, std::size_t at,
                                                  std::size_t& end) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  std::vector<std::uint8_t> out;
  std::size_t i = at + 1;
  while (i < text.size() && space(text[i])) ++i;
  if (i < text.size() && text[i] == ']') return std::nullopt;  // empty: not worth it
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + unsigned(text[i] - '0');
      ++i;
      ++digits;
    }
    // No digit, a leading zero ("01") or past 255: not a plain byte.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0'))
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') {
      end = i + 1;
      return out;
    }
    if (text[i] != ',') return std::nullopt;  // a fraction, an exponent, another value
    ++i;
    while (i < text.size() && space(text[i])) ++i;
  }
}

// The text with each long byte array replaced by `null`, and the arrays with the position of
// their null among all nulls of the text. Strings are skipped; arrays nested past the depth cap
// are left for the parser to refuse.
std::string cut_byte_runs(std::string_view text, std::vector<DomBuilder::ByteRun>& runs) {
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0, nulls = 0, copied = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == 'n' && text.substr(i, 4) == "null") {
      ++nulls;
      i += 3;
    } else if (c == '{') {
      ++depth;
    } else if (c == '[') {
      std::size_t end = 0;
      std::optional<std::vector<std::uint8_t>> run;
      if (depth < kJsonMaxDepth && text.size() - i > 2 * kJsonByteRunMin)
        run = byte_run(text, i, end);
      if (run && run->size() >= kJsonByteRunMin) {
        out.append(text.substr(copied, i - copied));
        out.append("null");
        copied = end;
        runs.push_back({nulls++, std::move(*run)});
        i = end - 1;
      } else {
        ++depth;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// Where the first bracket that opens level kJsonMaxDepth + 1 stands, as the parser counts
// lines and columns (both from 1).
std::string depth_error(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return fmt::format("parse error at line {}, column {}: nesting deeper than {} levels", line,
                     column, kJsonMaxDepth);
}

template <class Builder>
Result<void> run(std::string_view text, Builder& b) {
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (ok) return {};
  if (b.too_deep) return fail(depth_error(text));
  return fail(b.error.empty() ? "invalid JSON" : b.error);
}

}  // namespace

Result<JsonValue> JsonValue::parse(std::string_view text) {
  ValueBuilder b;
  ZTRY(run(text, b));
  return std::move(b.root);
}

Result<Json> parse_json(std::string_view text) {
  DomBuilder b;
  ZTRY(run(text, b));
  return std::move(b.root);
}

void binary_to_arrays(Json& j) {
  std::vector<Json*> work{&j};
  while (!work.empty()) {
    Json* v = work.back();
    work.pop_back();
    if (v->is_binary()) {
      Json arr = Json::array();
      auto& items = arr.get_ref<Json::array_t&>();
      items.reserve(v->get_binary().size());
      for (std::uint8_t b : v->get_binary()) items.emplace_back(static_cast<std::uint64_t>(b));
      *v = std::move(arr);
    } else if (v->is_structured()) {
      for (auto& e : *v) work.push_back(&e);
    }
  }
}

Result<Json> parse_json_bytes(std::string_view text) {
  std::vector<DomBuilder::ByteRun> runs;
  std::string cut = cut_byte_runs(text, runs);
  if (runs.empty()) return parse_json(text);
  DomBuilder b(std::move(runs));
  if (run(cut, b)) return std::move(b.root);
  return parse_json(text);  // the error as the text itself has it
}

// Both conversions walk with a list of pending (source, target) pairs instead of recursing.
// A target is made with all its slots before any of them is filled, so the pointers stay
// valid.
JsonValue JsonValue::from_json(const Json& j) {
  JsonValue out;
  std::vector<std::pair<const Json*, JsonValue*>> work{{&j, &out}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->type()) {
      case Json::value_t::boolean:
        dst->v = src->get<bool>();
        break;
      case Json::value_t::number_integer:
        dst->v = src->get<int64_t>();
        break;
      case Json::value_t::number_unsigned:
        dst->v = src->get<uint64_t>();
        break;
      case Json::value_t::number_float:
        dst->v = src->get<double>();
        break;
      case Json::value_t::string:
        dst->v = src->get<std::string>();
        break;
      case Json::value_t::array: {
        auto& items = dst->v.emplace<Array>(src->size());
        std::size_t i = 0;
        for (const auto& e : *src) work.emplace_back(&e, &items[i++]);
        break;
      }
      case Json::value_t::object: {
        auto& members = dst->v.emplace<Object>(src->size());
        std::size_t i = 0;
        for (const auto& [k, e] : src->items()) {
          members[i].key = k;
          work.emplace_back(&e, &members[i++].value);
        }
        break;
      }
      default:
        dst->v = nullptr;
    }
  }
  return out;
}

Json JsonValue::to_json() const {
  Json out;
  std::vector<std::pair<const JsonValue*, Json*>> work{{this, &out}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (auto* a = src->array()) {
      *dst = Json::array();
      auto& items = dst->get_ref<Json::array_t&>();
      items.resize(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &items[i]);
    } else if (auto* o = src->object()) {
      *dst = Json::object();
      auto& members = dst->get_ref<Json::object_t&>();
      // From the last member back, so that of equal keys the last one fills the slot.
      for (auto it = o->rbegin(); it != o->rend(); ++it) {
        auto [slot, fresh] = members.try_emplace(it->key);
        if (fresh) work.emplace_back(&it->value, &slot->second);
      }
    } else {
      std::visit(
          [dst](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (!std::is_same_v<T, Array> && !std::is_same_v<T, Object>) *dst = x;
          },
          src->v);
    }
  }
  return out;
}

const char* JsonValue::type_name() const {
  constexpr const char* names[] = {"null",   "boolean", "number", "number",
                                   "number", "string",  "array",  "object"};
  return names[v.index()];
}

const JsonValue* JsonValue::find(std::string_view key) const {
  auto* obj = object();
  if (!obj) return nullptr;
  for (auto it = obj->rbegin(); it != obj->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void JsonValue::add(std::string key, JsonValue value) {
  if (auto* obj = std::get_if<Object>(&v)) obj->push_back({std::move(key), std::move(value)});
}

}  // namespace zindo::core
