// The status detectors over terminal output split into arbitrary writes. The first byte picks
// the agent kind and seeds the write sizes; the rest is the output. The input is cut as the
// pane output loop cuts it: each write is a batch, each complete line and the unfinished last
// line are lines, and the exit code comes last. A line the detector would pass over must
// get no answer from it, and a screen fed the whole output must end as one fed write by write.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/status.hpp"
#include "core/status_screen.hpp"

using namespace zindo::core;

namespace {

constexpr std::array<std::string_view, 8> kKinds = {"claude",   "claude-code", "grok", "grok-build",
                                                    "opencode", "codex",       "pi",   "shell"};

void check_normalized(std::string_view raw) {
  std::string n = status::normalize_for_match(raw);
  // Escapes are gone, blanks are single and nothing is left at either end.
  if (n.find('\x1b') != std::string::npos) std::abort();
  if (n.find("  ") != std::string::npos) std::abort();
  if (!n.empty() && (n.front() == ' ' || n.back() == ' ')) std::abort();
  (void)status::has_interrupt_hint(raw);
  // The search without a copy finds exactly what the normalised copy holds.
  for (std::string_view phrase : {"tell Claude what to do differently", "esc to interrupt", "t"})
    if (status::contains_normalized(raw, phrase) != (n.find(phrase) != std::string::npos))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view kind = kKinds[data[0] % kKinds.size()];
  unsigned seed = data[0];
  std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  auto detector = status::detector_for(kind);
  // A line a detector would pass over gets no answer from it.
  auto check_line = [&](std::string_view line, std::string_view batch) {
    if (!detector->line_leads(batch).may_answer(line) && detector->detect_line(line)) std::abort();
  };
  // The screen fed the whole output at once ends as the one fed write by write.
  status::Screen whole(8, 20);
  status::Screen writes(8, 20);
  whole.feed(output);

  std::string pending;  // the unfinished last line
  while (!output.empty()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 97;
    std::string_view batch = output.substr(0, n);
    output.remove_prefix(batch.size());
    (void)detector->detect_batch(batch);
    check_normalized(batch);
    writes.feed(batch);
    pending.append(batch);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      check_line(line, line);
      check_normalized(line);
    }
    pending.erase(0, start);
    if (!pending.empty()) (void)detector->detect_line(pending);
  }
  for (int r = 0; r < whole.rows(); ++r)
    if (whole.row_text(r) != writes.row_text(r)) std::abort();
  if (whole.cursor_row() != writes.cursor_row() || whole.cursor_col() != writes.cursor_col())
    std::abort();
  (void)detector->detect_exit(static_cast<int32_t>(seed));
  return 0;
}
