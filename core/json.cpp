#include "core/json.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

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
// to the open containers stay valid.
class DomBuilder : public SaxBase {
 public:
  bool null() { return put(nullptr); }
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
};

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
