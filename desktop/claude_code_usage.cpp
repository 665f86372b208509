#include "desktop/claude_code_usage.hpp"

#include <cmath>
#include <fstream>
#include <set>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "kg/time.hpp"

namespace zindo::desktop::claude_code_usage {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::claude_code_usage";

// A JSON integer within the signed 64-bit range; anything else counts as 0.
int64_t count(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return 0;
}

std::optional<std::string> nonempty_text(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const std::vector<Price>& prices() {
  static const std::vector<Price> rows = {
      {"claude-opus-5", 5, 25},    {"claude-opus-4", 5, 25},     {"claude-sonnet-5", 3, 15},
      {"claude-sonnet-4", 3, 15},  {"claude-haiku-4", 1, 5},     {"claude-fable-5", 10, 50},
      {"claude-mythos-5", 10, 50}, {"claude-3-5-haiku", 0.8, 4}, {"claude-3-opus", 15, 75},
  };
  return rows;
}

std::vector<Entry> parse_file(const std::filesystem::path& path) {
  std::vector<Entry> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::set<std::string> unpriced;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) break;
    if (line.find("\"usage\"") == std::string::npos) continue;
    core::Json j = core::Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object()) continue;
    auto usage = msg->find("usage");
    if (usage == msg->end() || !usage->is_object()) continue;

    Entry e;
    auto id = msg->find("id");
    auto req = j.find("requestId");
    if (id != msg->end() && id->is_string() && req != j.end() && req->is_string())
      e.key = id->get<std::string>() + ":" + req->get<std::string>();
    e.input = count(*usage, "input_tokens");
    e.output = count(*usage, "output_tokens");
    e.cache_read = count(*usage, "cache_read_input_tokens");
    e.cache_write = count(*usage, "cache_creation_input_tokens");
    int64_t one_hour = 0;
    int64_t five_min = e.cache_write;
    if (auto cc = usage->find("cache_creation"); cc != usage->end() && cc->is_object()) {
      one_hour = count(*cc, "ephemeral_1h_input_tokens");
      five_min = std::max<int64_t>(0, e.cache_write - one_hour);
    }
    double in_price = 3, out_price = 15;
    if (auto model = msg->find("model"); model != msg->end() && model->is_string()) {
      const auto& name = model->get_ref<const std::string&>();
      bool found = false;
      for (const auto& p : prices())
        if (name.starts_with(p.prefix)) {
          in_price = p.input;
          out_price = p.output;
          found = true;
          break;
        }
      if (!found && !name.empty()) unpriced.insert(name);
    }
    const double I = in_price, O = out_price;
    e.cost =
        ((O * static_cast<double>(e.output) + I * static_cast<double>(e.input)) +
         (I * 0.1) * static_cast<double>(e.cache_read) +
         (I * 1.25) * static_cast<double>(five_min) + (I + I) * static_cast<double>(one_hour)) /
        1'000'000.0;
    e.session = nonempty_text(j, "sessionId");
    if (!e.session) e.session = nonempty_text(j, "session_id");
    if (auto ts = j.find("timestamp"); ts != j.end() && ts->is_string())
      if (auto t = kg::parse_rfc3339(ts->get_ref<const std::string&>()))
        e.timestamp_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    e.cwd = nonempty_text(j, "cwd");
    out.push_back(std::move(e));
  }
  if (!unpriced.empty()) {
    std::string names;
    for (const auto& n : unpriced) names += (names.empty() ? "" : ", ") + n;
    core::log::warn(kLog, "no price row for " + names +
                              " \xE2\x80\x94 costing at FALLBACK rates; add them to PRICES");
  }
  return out;
}

core::provenance::Totals transcript_totals(const std::filesystem::path& path) {
  core::provenance::Totals t{};
  double cost = 0;
  std::set<std::string> seen;
  for (const auto& e : parse_file(path)) {
    if (e.key && !seen.insert(*e.key).second) continue;
    t[0] += e.input;
    t[1] += e.output;
    t[2] += e.cache_read;
    t[3] += e.cache_write;
    cost += e.cost;
  }
  t[4] = static_cast<int64_t>(std::llround(cost * 1'000'000.0));
  return t;
}

}  // namespace zindo::desktop::claude_code_usage
