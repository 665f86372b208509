// The egress rules from an allow file the user wrote, and the policy file. Every rule that
// comes out is a host name of lower-case letters, digits, '-' and '.' (a leading '.' for a
// whole domain) with no empty label: the rules are written into the proxy's shell script and
// its label.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pty/egress.hpp"

using namespace zindo::pty;

namespace {

bool host_chars(std::string_view rule) {
  if (rule.starts_with('.')) rule.remove_prefix(1);
  if (rule.empty()) return false;
  // No empty label.
  if (rule.starts_with('.') || rule.ends_with('.') || rule.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(rule, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)egress::parse_policy(text);

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (auto rule = egress::parse_rule(text.substr(start, end - start))) {
      if (!host_chars(*rule)) std::abort();
      // A rule reads back as itself.
      if (egress::parse_rule(*rule) != rule) std::abort();
    }
    start = end + 1;
  }

  auto rules = egress::effective_allowlist(text);
  if (!std::ranges::is_sorted(rules)) std::abort();
  if (std::ranges::adjacent_find(rules) != rules.end()) std::abort();
  for (const auto& d : egress::defaults())
    if (!std::ranges::binary_search(rules, d)) std::abort();
  for (const auto& r : rules)
    if (!host_chars(r)) std::abort();
  (void)egress::allow_label(rules);
  (void)egress::ensure_script("docker", "image", "workspace", rules);
  return 0;
}
