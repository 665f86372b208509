// The structured logging facade of both programs. A record has a target (a module path such
// as "zindo_core::db"), a level, a message and named fields. Which records pass is decided by
// a filter in the form "target=level,target=level" or a bare default level; a target matches
// a directive when it equals it or continues it after "::". The most specific directive wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zindo::core::log {

// `Off` is only a filter threshold ("nothing from this target"); no record carries it.
enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Record {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
};

class Filter {
 public:
  // nullopt when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter from the environment variable, or `fallback` when unset, blank or unparsable.
  static Filter from_env(const char* variable, std::string_view fallback);
  bool enabled(std::string_view target, Level level) const;
  // Adds (or replaces) a directive.
  void add(std::string target, Level level);

 private:
  std::optional<Level> default_;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Formats a record as one line: time, level, target, message, then key=value fields.
std::string format(const Record& record);

using Sink = std::function<void(const Record&)>;

// Installs the process-wide filter and sink. Without a call, nothing is logged.
void init(Filter filter, Sink sink);
// A sink that appends formatted lines to a file descriptor (standard error, a log file).
Sink fd_sink(int fd);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view t, std::string_view m, Fields f = {}) {
  write(Level::Error, t, m, std::move(f));
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
  write(Level::Warn, t, m, std::move(f));
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
  write(Level::Info, t, m, std::move(f));
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
  write(Level::Debug, t, m, std::move(f));
}
inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
  write(Level::Trace, t, m, std::move(f));
}

}  // namespace zindo::core::log
