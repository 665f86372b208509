/*
 * Process-wide logging: text is parsed into a filter, and init installs that filter with a sink.
 * write tests target and level against the filter and, on a pass, hands the sink a Record; the
 * sink made by fd_sink turns it into one line with format and writes it to a descriptor. Filter
 * and sink share one mutex, held while the sink runs, so lines from several threads do not mix.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/rfc3339.hpp"
#include "core/text.hpp"

namespace zindo::core::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// The "::" test keeps a directive from matching a longer name that merely starts alike:
// "zindo_core" matches "zindo_core::db" but not "zindo_core2".
bool target_matches(std::string_view target, std::string_view directive) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Off:
      return "  OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

struct Global {
  std::mutex mu;
  std::optional<Filter> filter;
  Sink sink;
};
Global& global() {
  static Global g;
  return g;
}

}  // namespace

// One bad item rejects the whole text, while empty items between commas are skipped.
// "warn,zindo_core::db=debug" sets the default to Warn and adds one directive.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a target named like a level can only be given with "=", as
      // in "debug=info".
      if (auto l = parse_level(item)) {
        f.default_ = *l;
      } else if (valid_target(item)) {
        f.add(std::string(item), Level::Trace);  // a bare target enables everything in it
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim_ascii(item.substr(0, eq));
    auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.add(std::string(target), *level);
  }
  return f;
}

Filter Filter::from_env(const char* variable, std::string_view fallback) {
  if (const char* v = std::getenv(variable)) {
    if (auto f = parse(v)) return *f;
  }
  if (auto f = parse(fallback)) return *f;
  return Filter{};
}

void Filter::add(std::string target, Level level) {
  for (auto& d : directives_) {
    if (d.first == target) {
      d.second = level;
      return;
    }
  }
  directives_.emplace_back(std::move(target), level);
}

bool Filter::enabled(std::string_view target, Level level) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives_) {
    // Two matching directives of equal length would be the same prefix of the target, and add
    // keeps names unique, so the longest match is never tied.
    if (target_matches(target, d.first) && (!best || d.first.size() > best->first.size()))
      best = &d;
  }
  // Off is the lowest value, so a threshold of Off lets no real record through. A matching
  // directive overrides the default even when it is stricter; with neither, the target is silent.
  if (best) return level <= best->second;
  return default_ && level <= *default_;
}

std::string format(const Record& r) {
  std::string line = now_rfc3339(6);
  line += ' ';
  line += level_name(r.level);
  line += ' ';
  line += r.target;
  line += ": ";
  line += r.message;
  for (const auto& [k, v] : r.fields) {
    line += ' ';
    line += k;
    line += '=';
    bool quote = v.empty() || v.find_first_of(" \t\n\"=") != std::string::npos;
    if (!quote) {
      line += v;
      continue;
    }
    line += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') line += '\\';
      if (c == '\n') {
        line += "\\n";
        continue;
      }
      line += c;
    }
    line += '"';
  }
  line += '\n';
  return line;
}

void init(Filter filter, Sink sink) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  g.filter = std::move(filter);
  g.sink = std::move(sink);
}

// The descriptor is not owned: it must stay open while the sink is installed. A failed write drops
// the rest of the line without a report.
Sink fd_sink(int fd) {
  return [fd](const Record& r) {
    std::string line = format(r);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

bool enabled(std::string_view target, Level level) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  return g.sink && g.filter && g.filter->enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  if (!g.sink || !g.filter || !g.filter->enabled(target, level)) return;
  // The mutex is not recursive and is still held here, so a sink must not call write, enabled or
  // init itself.
  g.sink(Record{level, std::string(target), std::string(message), std::move(fields)});
}

}  // namespace zindo::core::log
