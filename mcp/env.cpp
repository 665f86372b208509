#include "mcp/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace zindo::mcp {
namespace {

std::optional<std::string> lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The members filled from a variable once workspace_id and agent_id are settled.
constexpr std::pair<const char*, const char*> kFromVariable[] = {
    {"org_id", "ZINDO_ORG_ID"},       {"team_id", "ZINDO_TEAM_ID"},
    {"person_id", "ZINDO_PERSON_ID"}, {"person_name", "ZINDO_PERSON_NAME"},
    {"repo_key", "ZINDO_REPO_ID"},    {"repo_name", "ZINDO_REPO_NAME"}};

// The steps over any object type: `has(key)`, `scope_is_global()`, `set(key, text)`.
template <class Has, class Global, class Set>
void fill(Has has, Global scope_is_global, Set set) {
  if (scope_is_global()) {
    set("workspace_id", "global");
  } else if (!has("workspace_id")) {
    if (auto w = var("ZINDO_WORKSPACE_ID")) set("workspace_id", *w);
  }
  if (!has("agent_id")) {
    auto a = var("ZINDO_AGENT_NAME");
    if (!a) a = var("ZINDO_PANE_ID");
    if (a) set("agent_id", *a);
  }
  for (const auto& [member, variable] : kFromVariable) {
    if (has(member)) continue;
    if (auto v = var(variable)) set(member, *v);
  }
}

}  // namespace

std::optional<std::string> var(std::string_view name) {
  if (auto v = lookup(std::string(name))) return v;
  if (name.size() >= 6 && name.starts_with("ZINDO_"))
    return lookup("KESTOMAR_" + std::string(name.substr(6)));
  return std::nullopt;
}

void apply_identity_defaults(kg::ArgValue& arguments) {
  if (!arguments.is_object()) return;
  fill([&](const char* k) { return arguments.find(k) != nullptr; },
       [&] {
         auto* s = arguments.find("scope");
         return s && s->string() && *s->string() == "global";
       },
       [&](const char* k, const std::string& v) {
         auto& members = std::get<kg::ArgValue::Object>(arguments.v);
         for (auto& m : members) {
           if (m.key == k) m.value = kg::ArgValue{v};
         }
         if (!arguments.find(k)) arguments.add(k, kg::ArgValue{v});
       });
}

void apply_identity_defaults(core::Json& arguments) {
  if (!arguments.is_object()) return;
  fill([&](const char* k) { return arguments.contains(k); },
       [&] {
         auto s = arguments.find("scope");
         return s != arguments.end() && s->is_string() && s->get<std::string>() == "global";
       },
       [&](const char* k, const std::string& v) { arguments[k] = v; });
}

}  // namespace zindo::mcp
