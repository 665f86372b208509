// The sentence encoder's tokenizer, read from the `tokenizer.json` a model ships (the
// tokenizers library's format, BERT flavour): added tokens, the normaliser (BertNormalizer and
// its parts), the pre-tokenizer (BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation and
// regex Split, run with oniguruma), WordPiece with its continuation prefix and unknown token,
// the special tokens of the post-processor, and right-hand truncation to a token budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zindo::kg {

struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
};

class Tokenizer {
 public:
  // `max_length` caps every encoding, special tokens included.
  static core::Result<Tokenizer> from_json(std::string_view json_text, std::size_t max_length);
  static core::Result<Tokenizer> from_file(const std::filesystem::path& path,
                                           std::size_t max_length);

  // Never fails: text that is not valid UTF-8 is read with U+FFFD in place of bad bytes.
  Encoding encode(std::string_view text) const;
  int64_t pad_id() const;

 private:
  struct Impl;
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // immutable once built: copies share it across threads
};

}  // namespace zindo::kg
