// The tokenizer and its tokenizer.json reader. An input with a NUL byte is a tokenizer.json
// (before the NUL) and a text to encode with it (after); an input without one is a text for
// the test model's tokenizer. Every encoding stays within the token budget and carries one
// type id per token id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kg/tokenizer.hpp"

using namespace zindo::kg;

namespace {

constexpr std::size_t kMaxLength = 24;

void encode(const Tokenizer& tokenizer, std::string_view text) {
  Encoding e = tokenizer.encode(text);
  if (e.ids.size() > kMaxLength || e.type_ids.size() != e.ids.size()) std::abort();
  (void)tokenizer.pad_id();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    auto tokenizer = Tokenizer::from_json(input.substr(0, nul), kMaxLength);
    if (tokenizer) encode(*tokenizer, input.substr(nul + 1));
    return 0;
  }
  static const std::optional<Tokenizer> fixture = [] {
    auto t = Tokenizer::from_file(ZINDO_FUZZ_TOKENIZER, kMaxLength);
    if (!t) std::abort();
    return std::optional<Tokenizer>(std::move(*t));
  }();
  encode(*fixture, input);
  return 0;
}
