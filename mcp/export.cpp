#include "mcp/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
  // The export holds the whole graph: its files are the owner's alone, the partial one too.
  std::string partial = *path + ".partial";
  Fd file{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) return core::fail(os_error("create", partial));
  if (::fchmod(file.fd, 0600) != 0) return core::fail(os_error("restrict", partial));
  kg::FdSink out(file.fd, 8192);
  auto counts = ZTRY(kg::export_jsonl(kg, out));
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return core::fail(os_error("close", partial));
  std::error_code ec;
  std::filesystem::rename(partial, *path, ec);
  if (ec)
    return core::fail(fmt::format("cannot rename {} to {}: {}", partial, *path, ec.message()));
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
