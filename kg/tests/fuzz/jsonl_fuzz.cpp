// The JSONL import's line reader over a pipe that delivers the file in arbitrary writes, and
// the record readers over each line. The first byte seeds the write sizes. The lines must be
// exactly the input cut at "\n" (a "\r" before it dropped, a last line without "\n" kept),
// whatever the writes; input that is not UTF-8 must end in the reader's error.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "core/util.hpp"
#include "kg/jsonl.hpp"
#include "kg/requests.hpp"

using namespace zindo::kg;

namespace {

std::vector<std::string> expected_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

void read_records(const std::string& line) {
  auto value = ArgValue::parse(line);
  if (!value) return;
  (void)ExportNode::read(*value);
  (void)ExportSnapshot::read(*value);
  (void)ExportEdge::read(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread writer([&] {
    std::string_view rest = text;
    unsigned s = seed;
    while (!rest.empty()) {
      s = s * 1103515245u + 12345u;
      size_t n = 1 + (s >> 16) % 300;
      std::string_view chunk = rest.substr(0, n);
      if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        std::abort();
      rest.remove_prefix(chunk.size());
    }
    ::close(fds[1]);
  });

  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  bool failed = false;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      failed = true;
      break;
    }
    if (!*line) break;
    read_records(**line);
    lines.push_back(std::move(**line));
  }
  // Drain what the reader left so that the writer can finish.
  char sink[4096];
  while (::read(fds[0], sink, sizeof sink) > 0) {
  }
  writer.join();
  ::close(fds[0]);

  auto expected = expected_lines(text);
  if (!failed) {
    if (lines != expected) std::abort();
  } else {
    // The error is only for a line that is not UTF-8, and the lines before it are intact.
    if (lines.size() >= expected.size()) std::abort();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] != expected[i]) std::abort();
    if (zindo::core::is_valid_utf8(expected[lines.size()])) std::abort();
  }
  return 0;
}
