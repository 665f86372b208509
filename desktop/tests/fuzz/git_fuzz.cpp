// The parsers of git's output over any bytes: the NUL-separated status entries, overview log
// entries and worktree blocks, whose text always comes out as valid UTF-8, and the credential
// removal from a remote URL, whose result never keeps a user part before the host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "desktop/git.hpp"

using namespace zindo::desktop;

namespace {

template <class F>
void each_piece(std::string_view text, std::string_view sep, F f) {
  for (;;) {
    size_t at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + sep.size());
  }
}

void check_url(std::string_view url) {
  std::string clean = git::without_credentials(url);
  std::string_view c = clean;
  if (size_t scheme = c.find("://"); scheme != std::string_view::npos) {
    std::string_view authority = c.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) std::abort();
    return;
  }
  size_t colon = c.find(':');
  size_t slash = c.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
      url.find("://") == std::string_view::npos &&
      c.substr(0, colon).find('@') != std::string_view::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto valid = [](std::string_view t) {
    if (!zindo::core::is_valid_utf8(t)) std::abort();
  };
  switch (data[0] % 4) {
    case 0:
      for (const auto& change : git::parse_status(text)) {
        if (change.status.size() != 1) std::abort();
        valid(change.path);
      }
      break;
    case 1:
      each_piece(text, std::string_view("\0", 1), [&](std::string_view entry) {
        auto c = git::parse_log_line(entry);
        valid(c.hash), valid(c.subject), valid(c.author);
        for (const auto& r : c.refs) valid(r);
      });
      break;
    case 2:
      for (const auto& w : git::parse_worktrees(text)) {
        valid(w.status.path);
        valid(w.status.head);
        valid(w.status.branch);
      }
      break;
    default:
      each_piece(text, "\n", check_url);
      break;
  }
  return 0;
}
