#include "mcp/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/private_file.hpp"
#include "kg/jsonl.hpp"
#include "kg/lib.hpp"

namespace zindo::mcp {
namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string os_error(const std::string& what, const std::string& path) {
  return fmt::format("cannot {} {}: {}", what, path, std::strerror(errno));
}

// Closes the descriptor when the scope ends (unless released).
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

core::Result<void> run_export(const std::string& url, const std::optional<std::string>& path) {
  auto kg = ZTRY(kg::KnowledgeGraph::connect(url));
  if (!path) {
    kg::FdSink out(1, 8192);
    auto counts = ZTRY(kg::export_jsonl(kg, out));
    say(fmt::format("exported {} nodes, {} snapshots, {} edges", counts.nodes, counts.snapshots,
                    counts.edges));
    return {};
  }
  // The export holds the whole graph: its files are the owner's alone, the partial one too,
  // which a failed export leaves behind for inspection.
  std::string partial = *path + ".partial";
  auto file = core::AtomicFile::create(*path, {.temp = partial, .keep_partial = true});
  if (!file) return core::fail(fmt::format("cannot create {}: {}", partial, file.error().message));
  kg::FdSink out(file->fd(), 8192);
  auto counts = ZTRY(kg::export_jsonl(kg, out));
  if (auto done = file->commit(); !done)
    return core::fail(
        fmt::format("cannot move {} to {}: {}", partial, *path, done.error().message));
  say("wrote " + *path);
  say(fmt::format("exported {} nodes, {} snapshots, {} edges", counts.nodes, counts.snapshots,
                  counts.edges));
  return {};
}

core::Result<void> run_import(const std::string& url, const std::string& path) {
  auto kg = ZTRY(kg::KnowledgeGraph::connect(url));
  ZTRY(kg.ensure_event_schema());
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return core::fail(os_error("open", path));
  kg::LineReader lines(file.fd);
  auto stats = ZTRY(kg::import_jsonl(kg, lines));
  say(fmt::format("imported {} nodes, {} snapshots, {} edges ({} already present, {} skipped)",
                  stats.nodes, stats.snapshots, stats.edges, stats.already_present, stats.skipped));
  return {};
}

}  // namespace zindo::mcp
