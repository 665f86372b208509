#include "desktop/agent_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::agent_session {

namespace {

using core::Json;
constexpr int64_t kWindowMs = 300000;
// The agents write these files, so a session file larger than this (or a Codex first line
// longer) is not read: it is skipped like any other file that cannot be read.
constexpr std::size_t kMaxRead = std::size_t{8} << 20;

// Every file below `dir` that `keep` accepts. Folders are entered through links too, each
// real folder once.
std::vector<fs::path> walk(const fs::path& dir, const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      struct stat entry;
      if (::stat(p.c_str(), &entry) != 0) continue;
      if (S_ISDIR(entry.st_mode))
        subfolders.push_back(p);
      else if (S_ISREG(entry.st_mode) && keep(p))
        out.push_back(p);
    }
    // Depth first, in listing order.
    for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) pending.push_back(*s);
  }
  return out;
}

// The start of a regular file, up to its first line feed when `line`, else all of it; none
// when it cannot be read or holds more than `kMaxRead` bytes before that. Opened without
// waiting, so that a pipe put in place of the file cannot hold the caller.
std::optional<std::string> read_head(const fs::path& p, bool line) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t nl = line ? chunk.find('\n') : std::string_view::npos;
    out.append(chunk.substr(0, nl));
    if (out.size() > kMaxRead) ok = false;
    if (nl != std::string_view::npos) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

int64_t modified_ms(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A member's value when present: the text, or an empty optional for another type.
std::optional<std::optional<std::string>> member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (!it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

// "id", else "session_id": the text, an empty optional when the chosen key is not text, or
// none when neither is there.
std::optional<std::optional<std::string>> id_of(const Json& j) {
  if (auto id = member(j, "id")) return id;
  return member(j, "session_id");
}

std::optional<std::optional<std::string>> folder_of(const Json& j) {
  if (auto cwd = member(j, "cwd")) return cwd;
  return member(j, "workdir");
}

// The UUID at the end of a rollout's name: its last five "-" parts.
std::optional<std::string> id_from_name(const fs::path& p) {
  std::string stem = p.stem().string();
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = stem.find('-', start);
    parts.push_back(stem.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 5) return std::nullopt;
  std::string out;
  for (std::size_t i = parts.size() - 5; i < parts.size(); ++i) {
    if (!out.empty()) out += '-';
    out += parts[i];
  }
  return out;
}

bool excluded(const std::string& id, const std::vector<std::string>& exclude) {
  for (const auto& e : exclude)
    if (e == id) return true;
  return false;
}

struct Best {
  std::optional<std::string> id;
  int64_t time = 0;
  void offer(std::string candidate, int64_t t) {
    if (!id || t > time) {
      id = std::move(candidate);
      time = t;
    }
  }
};

std::optional<std::string> capture_codex(const fs::path& home, std::string_view cwd,
                                         int64_t threshold,
                                         const std::vector<std::string>& exclude) {
  Best best;
  for (const auto& file : rollout_files(home / ".codex" / "sessions")) {
    auto line = read_head(file, true);
    if (!line) continue;
    auto parsed = core::parse_json(*line);
    if (!parsed) continue;
    const Json& top = *parsed;
    const Json* payload = nullptr;
    if (top.is_object())
      if (auto it = top.find("payload"); it != top.end() && it->is_object()) payload = &*it;
    auto chosen = id_of(top);
    if (!chosen && payload) chosen = id_of(*payload);
    std::optional<std::string> id = chosen && *chosen ? **chosen : id_from_name(file);
    if (!id || id->empty()) continue;
    auto folder = folder_of(top);
    if (!folder && payload) folder = folder_of(*payload);
    if (folder && *folder && !(*folder)->empty() && **folder != cwd) continue;
    const int64_t t = modified_ms(file);
    if (t < threshold) continue;
    if (excluded(*id, exclude)) continue;
    best.offer(std::move(*id), t);
  }
  return best.id;
}

int64_t int_or(const Json& j, const char* key, int64_t fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return fallback;
    return it->get<int64_t>();
  }
  return fallback;
}

std::optional<std::string> capture_opencode(const fs::path& home, std::string_view cwd,
                                            int64_t threshold,
                                            const std::vector<std::string>& exclude) {
  Best best;
  for (const auto& file :
       json_files(home / ".local" / "share" / "opencode" / "storage" / "session")) {
    auto text = read_head(file, false);
    if (!text) continue;
    auto parsed = core::parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    auto id = member(*parsed, "id");
    if (!id || !*id || (*id)->empty()) continue;
    auto dir = member(*parsed, "directory");
    std::string folder = dir && *dir ? **dir : std::string();
    int64_t created = 0, updated = 0;
    if (auto t = parsed->find("time"); t != parsed->end() && t->is_object()) {
      created = int_or(*t, "created", 0);
      updated = int_or(*t, "updated", created);
    }
    if (folder != cwd || created < threshold) continue;
    if (excluded(**id, exclude)) continue;
    best.offer(std::move(**id), updated);
  }
  return best.id;
}

}  // namespace

std::vector<fs::path> rollout_files(const fs::path& dir) {
  return walk(dir, [](const fs::path& p) {
    const std::string name = p.filename().string();
    return core::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl");
  });
}

std::vector<fs::path> json_files(const fs::path& dir) {
  return walk(dir, [](const fs::path& p) { return p.extension() == ".json"; });
}

std::optional<std::string> capture(const fs::path& home, std::string_view cmd, std::string_view cwd,
                                   int64_t after_ms, const std::vector<std::string>& exclude) {
  const int64_t threshold = after_ms < INT64_MIN + kWindowMs ? INT64_MIN : after_ms - kWindowMs;
  if (cmd == "codex") return capture_codex(home, cwd, threshold, exclude);
  if (cmd == "opencode") return capture_opencode(home, cwd, threshold, exclude);
  return std::nullopt;
}

}  // namespace zindo::desktop::agent_session
