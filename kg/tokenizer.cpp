/*
 * Turns text into WordPiece token ids as a tokenizer.json describes. from_json reads the model,
 * normaliser, pre-tokenizer, post-processor and added tokens into one Impl, flattening nested
 * sequences into step lists and compiling the split patterns. encode decodes the text to UTF-32,
 * cuts it at added tokens, and sends the stretches between through encode_plain, which normalises,
 * splits and calls word_piece. The ids are cut to the budget before the template puts the special
 * tokens around them. Text stays in UTF-32 so that an index is a code point, and goes back to
 * UTF-8 for vocabulary lookups.
 */
#include "kg/tokenizer.hpp"

#include <fmt/core.h>
#include <oniguruma.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "kg/tokenizer_unicode.hpp"

namespace zindo::kg {
namespace {

using core::fail;
using core::Json;
using core::Result;

// ---- UTF-8 and UTF-32 ----

std::u32string decode_utf8(std::string_view s) {
  // Bad input never fails here; it becomes U+FFFD. A stray continuation byte gives one such mark,
  // and so does a whole overlong or surrogate sequence.
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int n = 1;
    for (; n < len && i + n < s.size(); ++n) {
      auto c = static_cast<unsigned char>(s[i + n]);
      // The byte that breaks a sequence is not consumed. For E2 82 followed by "a", n stops at 2,
      // the two bytes become one U+FFFD, and "a" is decoded on its own in the next round.
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (n < len || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += n;  // the bytes read so far form one bad sequence
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(c, out);
  return out;
}

// ---- oniguruma ----

OnigEncoding kUtf32 = ONIG_ENCODING_UTF32_LE;  // char32_t buffers, little-endian host

void onig_setup() {
  // Both the character classes and the regex compiler come through here, possibly from several
  // threads, and oniguruma must be initialised before either uses it.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF32_LE, ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 2);
  });
}

// A Unicode property tested through oniguruma's character tables.
class CharClass {
 public:
  explicit CharClass(const char* property) {
    onig_setup();
    auto p = reinterpret_cast<const OnigUChar*>(property);
    // An unknown property name gives a negative number, which the call operator turns into
    // "matches nothing". The UTF-8 encoding is used because the name is a byte string; the test
    // itself takes a code point.
    ctype_ = ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, const_cast<OnigUChar*>(p),
                                            const_cast<OnigUChar*>(p) + std::strlen(property));
  }
  bool operator()(char32_t c) const {
    return ctype_ >= 0 && ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, c, ctype_);
  }

 private:
  int ctype_ = -1;
};

const CharClass& white_space() {
  // Built on first use, so the property is looked up once and not for each character; the language
  // makes this initialisation thread-safe.
  static const CharClass c("White_Space");
  return c;
}
const CharClass& other_category() {  // Cc, Cf, Cn, Co (and Cs)
  static const CharClass c("C");
  return c;
}
const CharClass& nonspacing_mark() {
  static const CharClass c("Mn");
  return c;
}

// Lets a shared_ptr own the compiled regex, so a Split can be copied and the regex is freed with
// its last holder.
struct RegexDeleter {
  void operator()(OnigRegex r) const { onig_free(r); }
};
using Regex = std::shared_ptr<std::remove_pointer_t<OnigRegex>>;

// Oniguruma takes byte pointers, so the UTF-32 pattern is passed as raw bytes with its encoding
// named. A literal pattern is compiled with the "as is" syntax, where "." matches only a dot and
// nothing needs escaping.
Result<Regex> compile(std::u32string_view pattern, bool literal) {
  onig_setup();
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  auto end = reinterpret_cast<const OnigUChar*>(pattern.data() + pattern.size());
  int rc = onig_new(&reg, begin, end, ONIG_OPTION_NONE, kUtf32,
                    literal ? ONIG_SYNTAX_ASIS : ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return fail(fmt::format("bad pre-tokenizer pattern \"{}\": {}", encode_utf8(pattern),
                            reinterpret_cast<char*>(msg)));
  }
  return Regex(reg, RegexDeleter{});
}

// ---- normaliser ----

struct BertNormalizer {
  bool clean_text = true;
  bool chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};
struct Lowercase {};
struct Nfd {};
// Removes only marks that stand as characters of their own. A precomposed U+00E9 passes unchanged
// unless an NFD step has split it into "e" and U+0301 before.
struct StripAccents {};
using NormStep = std::variant<BertNormalizer, Lowercase, Nfd, StripAccents>;

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::u32string nfd(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) unicode::append_nfd(c, out);
  return out;
}

std::u32string strip_marks(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x300 || !nonspacing_mark()(c)) out.push_back(c);  // no marks below U+0300
  }
  return out;
}

std::u32string lower(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) unicode::append_lower(c, out);
  return out;
}

std::u32string apply(const BertNormalizer& n, std::u32string s) {
  if (n.clean_text) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
      // These three are control characters too, so they must be caught before the rule that drops
      // controls; otherwise the words on either side would run together.
      if (c == '\t' || c == '\n' || c == '\r') {
        out.push_back(' ');
      } else if (c < 0x80) {  // ASCII without the tables: every other control goes
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
      } else if (c == 0xFFFD || other_category()(c)) {
        continue;
      } else {
        out.push_back(white_space()(c) ? U' ' : c);
      }
    }
    s = std::move(out);
  }
  if (n.chinese_chars) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
      // The spaces make each ideograph a word of its own once a pre-tokenizer splits on white
      // space. Two in a row get two spaces between them, which a split on runs of white space
      // absorbs.
      if (is_chinese_char(c)) {
        out.push_back(' ');
        out.push_back(c);
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    s = std::move(out);
  }
  // Decomposing comes first, as strip_marks can only drop separate marks. Nothing recomposes the
  // text afterwards, so the later steps and the vocabulary lookup see the decomposed form.
  if (n.strip_accents) s = strip_marks(nfd(s));
  if (n.lowercase) s = lower(s);
  return s;
}

std::u32string normalize(const std::vector<NormStep>& steps, std::u32string s) {
  for (const auto& step : steps) {
    if (auto* b = std::get_if<BertNormalizer>(&step)) {
      s = apply(*b, std::move(s));
    } else if (std::holds_alternative<Lowercase>(step)) {
      s = lower(s);
    } else if (std::holds_alternative<Nfd>(step)) {
      s = nfd(s);
    } else {
      // This branch takes whatever the tests above leave, today only StripAccents. A new
      // alternative in NormStep needs its own test before it.
      s = strip_marks(s);
    }
  }
  return s;
}

// Appends to steps in the order of execution. A nested "Sequence" recurses into the same list, so
// the tree ends up flat. Members of the wrong type throw a JSON exception, which from_json
// catches.
Result<void> parse_normalizer(const Json& j, std::vector<NormStep>& steps) {
  if (j.is_null()) return {};
  std::string type = j.value("type", "");
  if (type == "Sequence") {
    for (const auto& n : j.at("normalizers")) ZTRY(parse_normalizer(n, steps));
  } else if (type == "BertNormalizer") {
    BertNormalizer b;
    b.clean_text = j.value("clean_text", true);
    b.chinese_chars = j.value("handle_chinese_chars", true);
    b.lowercase = j.value("lowercase", true);
    // strip_accents left unset follows lowercase, as BERT's uncased models expect
    const Json& strip = j.contains("strip_accents") ? j.at("strip_accents") : Json();
    b.strip_accents = strip.is_boolean() ? strip.get<bool>() : b.lowercase;
    steps.emplace_back(b);
  } else if (type == "Lowercase") {
    steps.emplace_back(Lowercase{});
  } else if (type == "NFD") {
    steps.emplace_back(Nfd{});
  } else if (type == "StripAccents") {
    steps.emplace_back(StripAccents{});
  } else {
    return fail(fmt::format("tokenizer normalizer \"{}\" is not supported", type));
  }
  return {};
}

// ---- pre-tokenizer ----

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct Split {
  Regex regex;
  Behavior behavior;
  bool invert;
};

Result<Behavior> parse_behavior(const Json& j, Behavior fallback) {
  // An absent or non-string setting takes the fallback, but a string that names no known behavior
  // is an error.
  if (!j.is_string()) return fallback;
  static const std::pair<const char*, Behavior> names[] = {
      {"Removed", Behavior::Removed},
      {"Isolated", Behavior::Isolated},
      {"MergedWithPrevious", Behavior::MergedWithPrevious},
      {"MergedWithNext", Behavior::MergedWithNext},
      {"Contiguous", Behavior::Contiguous}};
  for (const auto& [name, b] : names) {
    if (j.get<std::string>() == name) return b;
  }
  return fail(
      fmt::format("pre-tokenizer split behavior \"{}\" is not supported", j.get<std::string>()));
}

// Characters BERT splits off as punctuation: Unicode's P categories and all ASCII punctuation
// (which also holds symbols such as "$", "+" and "~").
constexpr char32_t kPunctuation[] =
    U"[\\p{P}\\x{21}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{60}\\x{7B}-\\x{7E}]";
constexpr char32_t kWhiteSpace[] = U"\\p{White_Space}+";

Result<void> add_split(std::u32string_view pattern, bool literal, Behavior b, bool invert,
                       std::vector<Split>& out) {
  Regex r = ZTRY(compile(pattern, literal));
  out.push_back(Split{std::move(r), b, invert});
  return {};
}

// Appends splits in the order they are applied, each one working on the pieces left by the one
// before. Nested sequences are flattened as in parse_normalizer.
Result<void> parse_pre_tokenizer(const Json& j, std::vector<Split>& out) {
  if (j.is_null()) return {};
  std::string type = j.value("type", "");
  if (type == "Sequence") {
    for (const auto& p : j.at("pretokenizers")) ZTRY(parse_pre_tokenizer(p, out));
  } else if (type == "BertPreTokenizer") {
    // White space goes first and punctuation is cut out of what remains: "don't stop" becomes
    // "don't" and "stop", then "don", "'", "t" and "stop".
    ZTRY(add_split(kWhiteSpace, false, Behavior::Removed, false, out));
    ZTRY(add_split(kPunctuation, false, Behavior::Isolated, false, out));
  } else if (type == "Whitespace") {
    // The pattern describes the words to keep, so it is inverted: the gaps between matches become
    // the matches that Removed drops. "Hi, you" gives "Hi", "," and "you".
    ZTRY(add_split(U"\\w+|[^\\w\\s]+", false, Behavior::Removed, true, out));
  } else if (type == "WhitespaceSplit") {
    ZTRY(add_split(kWhiteSpace, false, Behavior::Removed, false, out));
  } else if (type == "Punctuation") {
    Behavior b = ZTRY(parse_behavior(j.value("behavior", Json()), Behavior::Isolated));
    ZTRY(add_split(kPunctuation, false, b, false, out));
  } else if (type == "Split") {
    const Json& p = j.at("pattern");
    // The pattern object holds either "String", taken literally, or "Regex"; with neither, at()
    // throws and the file is refused.
    bool literal = p.contains("String");
    std::string text =
        literal ? p.at("String").get<std::string>() : p.at("Regex").get<std::string>();
    Behavior b = ZTRY(parse_behavior(j.value("behavior", Json()), Behavior::Isolated));
    ZTRY(add_split(decode_utf8(text), literal, b, j.value("invert", false), out));
  } else {
    return fail(fmt::format("tokenizer pre-tokenizer \"{}\" is not supported", type));
  }
  return {};
}

struct Segment {
  std::size_t begin, end;
  bool match;
};

// The piece cut into consecutive segments, each a match of the regex or the text between.
std::vector<Segment> segments(const Regex& regex, const std::u32string& s) {
  std::vector<Segment> out;
  auto base = reinterpret_cast<const OnigUChar*>(s.data());
  auto end = reinterpret_cast<const OnigUChar*>(s.data() + s.size());
  OnigRegion* region = onig_region_new();
  std::size_t prev = 0, pos = 0;
  // The bound includes the end of the text, where an empty match is still possible; such a match
  // moves pos past the size and ends the loop.
  while (pos <= s.size()) {
    // The search starts at pos but is given the whole piece, so look-behind and anchors still see
    // the text before it. Oniguruma counts in bytes, hence the factor 4 here and the division by 4
    // below.
    int r = onig_search(regex.get(), base, end, base + pos * 4, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    std::size_t mb = static_cast<std::size_t>(region->beg[0]) / 4;
    std::size_t me = static_cast<std::size_t>(region->end[0]) / 4;
    if (me == mb) {  // an empty match splits nothing
      // Only pos moves on; prev stays, so the text passed over still belongs to the next unmatched
      // segment.
      pos = mb + 1;
      continue;
    }
    if (mb > prev) out.push_back({prev, mb, false});
    out.push_back({mb, me, true});
    prev = pos = me;
  }
  onig_region_free(region, 1);
  if (prev < s.size()) out.push_back({prev, s.size(), false});
  return out;
}

// The behaviors differ in where matches go. For "a--b" split on "-", the segments are "a", "-",
// "-" and "b". Removed gives "a" and "b"; Isolated gives all four; MergedWithPrevious gives "a-",
// "-", "b"; MergedWithNext gives "a", "-", "-b"; Contiguous gives "a", "--", "b".
void split_piece(const Split& split, const std::u32string& s, std::vector<std::u32string>& out) {
  std::vector<Segment> segs = segments(split.regex, s);
  if (split.invert) {
    for (auto& g : segs) g.match = !g.match;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  bool previous_match = false;
  switch (split.behavior) {
    case Behavior::Removed:
      for (const auto& g : segs) {
        if (!g.match) pieces.emplace_back(g.begin, g.end);
      }
      break;
    case Behavior::Isolated:
      for (const auto& g : segs) pieces.emplace_back(g.begin, g.end);
      break;
    case Behavior::MergedWithPrevious:
      for (const auto& g : segs) {
        // Only the first match of a run joins the text before it; a match right after another
        // match starts its own piece.
        if (g.match && !previous_match && !pieces.empty()) {
          pieces.back().second = g.end;
        } else {
          pieces.emplace_back(g.begin, g.end);
        }
        previous_match = g.match;
      }
      break;
    case Behavior::MergedWithNext:
      // Walks backwards, so that the piece last added is the one to the right, then restores the
      // order at the end.
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->match && !previous_match && !pieces.empty()) {
          pieces.back().first = it->begin;
        } else {
          pieces.emplace_back(it->begin, it->end);
        }
        previous_match = it->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    case Behavior::Contiguous:
      for (const auto& g : segs) {
        if (g.match && previous_match && !pieces.empty()) {
          pieces.back().second = g.end;
        } else {
          pieces.emplace_back(g.begin, g.end);
        }
        previous_match = g.match;
      }
      break;
  }
  for (auto [b, e] : pieces) {
    if (e > b) out.push_back(s.substr(b, e - b));
  }
}

// ---- numbers ----

// A number of tokenizer.json that the tokenizer uses as an id, a type id or a count: it must
// be a whole number from 0 to the largest 64-bit integer. Any other number has no faithful
// conversion, so the file is refused; a value that is no number at all fails as before.
Result<int64_t> whole_number(const Json& j, std::string_view what) {
  // The largest int64_t has no exact double and would round up to 2^63, so the bound is 2^63
  // itself with a strict comparison.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  auto refuse = [&] {
    return fail(
        fmt::format("tokenizer.json is not valid: {} is {}, not a whole number from 0 to {}", what,
                    j.dump(), std::numeric_limits<int64_t>::max()));
  };
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return refuse();
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) {
    auto i = j.get<int64_t>();
    if (i < 0) return refuse();
    return i;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Written as a negated range so that NaN, which fails each comparison, is refused too. 3.0 is
    // accepted as 3, while 2.5 differs from its truncation and is refused.
    if (!(d >= 0 && d < kTop) || d != std::trunc(d)) return refuse();
    return static_cast<int64_t>(d);
  }
  return j.get<int64_t>();  // nlohmann's type error names what was found
}

// The member `key` of `j` read as whole_number, or `fallback` when absent.
Result<int64_t> whole_member(const Json& j, const char* key, int64_t fallback,
                             std::string_view what) {
  if (!j.is_object() || !j.contains(key)) return fallback;
  return whole_number(j.at(key), what);
}

// ---- post-processor ----

struct TemplateItem {
  bool sequence;             // the input's own tokens, else a special token
  std::vector<int64_t> ids;  // the special token's ids
  int64_t type_id;
};

Result<std::vector<int64_t>> special_ids(const Json& specials, const std::string& name) {
  if (!specials.contains(name)) {
    return fail(fmt::format("tokenizer post-processor names unknown special token \"{}\"", name));
  }
  std::vector<int64_t> ids;
  for (const auto& id : specials.at(name).at("ids"))
    ids.push_back(ZTRY(whole_number(id, fmt::format("an id of special token \"{}\"", name))));
  return ids;
}

Result<std::vector<TemplateItem>> parse_post_processor(const Json& j) {
  std::vector<TemplateItem> items;
  if (j.is_null()) {
    // Without a post-processor the template is the text alone, with type id 0 and no special
    // tokens.
    items.push_back({true, {}, 0});
    return items;
  }
  std::string type = j.value("type", "");
  if (type == "TemplateProcessing") {
    const Json& specials = j.value("special_tokens", Json::object());
    // Only the template for a single text is read, since encode takes one text.
    for (const auto& piece : j.at("single")) {
      if (piece.contains("Sequence")) {
        items.push_back(
            {true, {}, ZTRY(whole_member(piece.at("Sequence"), "type_id", 0, "a type id"))});
      } else {
        const Json& sp = piece.at("SpecialToken");
        auto ids = ZTRY(special_ids(specials, sp.at("id").get<std::string>()));
        items.push_back({false, std::move(ids), ZTRY(whole_member(sp, "type_id", 0, "a type id"))});
      }
    }
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    // "cls" and "sep" are arrays whose second element is the id, hence at(1).
    items.push_back({false, {ZTRY(whole_number(j.at("cls").at(1), "the cls id"))}, 0});
    items.push_back({true, {}, 0});
    items.push_back({false, {ZTRY(whole_number(j.at("sep").at(1), "the sep id"))}, 0});
  } else {
    return fail(fmt::format("tokenizer post-processor \"{}\" is not supported", type));
  }
  return items;
}

// ---- added tokens ----

struct AddedToken {
  std::u32string content;
  int64_t id;
};

}  // namespace

// Filled by from_json and only read after that: word_piece and encode_plain are const and keep
// their working state in locals and in the caller's ids.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;  // longest first, so the longest match wins
  std::vector<NormStep> normalizer;
  std::vector<Split> pre_tokenizer;
  std::unordered_map<std::string, int64_t> vocab;
  int64_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_word_chars = 100;
  std::vector<TemplateItem> post;
  std::size_t budget = 0;  // tokens left for the text once the special tokens are counted
  int64_t pad_id = 0;

  // Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
  // "unaffable" shrinks to "un", goes on at 2 with "##affable" down to "##aff", and ends at 5 with
  // "##able". The length limit counts code points, and it bounds the cost, as each start may try
  // every shorter end.
  void word_piece(const std::u32string& word, std::vector<int64_t>& ids) const {
    if (word.size() > max_word_chars) {
      ids.push_back(unk_id);
      return;
    }
    // ids already holds the tokens of earlier words, so the size on entry marks how far to roll
    // back if this word fails.
    std::size_t mark = ids.size();
    std::size_t start = 0;
    std::string key;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<int64_t> found;
      while (start < end) {
        key.clear();
        if (start > 0) key = prefix;
        for (std::size_t i = start; i < end; ++i) append_utf8(word[i], key);
        if (auto it = vocab.find(key); it != vocab.end()) {
          found = it->second;
          break;
        }
        // Shortens by one code point, never by a byte, so the key is not cut inside a UTF-8
        // sequence.
        --end;
      }
      if (!found) {  // one piece missing makes the whole word unknown
        ids.resize(mark);
        ids.push_back(unk_id);
        return;
      }
      ids.push_back(*found);
      // A found piece has end greater than start, so each round moves forward and the loop ends.
      start = end;
    }
  }

  void encode_plain(std::u32string text, std::vector<int64_t>& ids) const {
    std::vector<std::u32string> pieces{normalize(normalizer, std::move(text))};
    for (const auto& split : pre_tokenizer) {
      std::vector<std::u32string> next;
      for (const auto& p : pieces) split_piece(split, p, next);
      pieces = std::move(next);
    }
    for (const auto& p : pieces) {
      if (!p.empty()) word_piece(p, ids);
      // Tested after a whole word, so ids may pass the budget by some pieces; encode trims the
      // excess.
      if (ids.size() >= budget) return;  // the rest would be cut anyway
    }
  }
};

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text, std::size_t max_length) {
  try {
    Json j = Json::parse(json_text);
    auto impl = std::make_shared<Impl>();
    const Json& model = j.at("model");
    std::string type = model.value("type", "");
    if (type != "WordPiece") {
      // The lookup below depends on WordPiece rules, so a file with another model type is refused,
      // not read with wrong results.
      return fail(fmt::format("tokenizer model \"{}\" is not supported (WordPiece only)", type));
    }
    for (const auto& [token, id] : model.at("vocab").items())
      impl->vocab[token] =
          ZTRY(whole_number(id, fmt::format("the id of vocabulary token \"{}\"", token)));
    std::string unk = model.value("unk_token", "[UNK]");
    auto unk_it = impl->vocab.find(unk);
    // word_piece must always have an id to fall back on, so a vocabulary without the unknown token
    // is refused here and not while encoding.
    if (unk_it == impl->vocab.end()) {
      return fail(fmt::format("tokenizer vocabulary lacks its unknown token \"{}\"", unk));
    }
    impl->unk_id = unk_it->second;
    impl->prefix = model.value("continuing_subword_prefix", "##");
    impl->max_word_chars = static_cast<std::size_t>(
        ZTRY(whole_member(model, "max_input_chars_per_word", 100, "max_input_chars_per_word")));

    for (const auto& t : j.value("added_tokens", Json::array())) {
      std::u32string content = decode_utf8(t.at("content").get<std::string>());
      int64_t id = ZTRY(whole_number(t.at("id"), "an added token's id"));
      // Empty contents are dropped because encode compares content[0] and advances by the
      // content's length.
      if (!content.empty()) impl->added.push_back({std::move(content), id});
    }
    // Stable, so tokens of equal length keep the file's order and the first of two identical
    // contents wins.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) {
                       return a.content.size() > b.content.size();
                     });

    ZTRY(parse_normalizer(j.value("normalizer", Json()), impl->normalizer));
    ZTRY(parse_pre_tokenizer(j.value("pre_tokenizer", Json()), impl->pre_tokenizer));
    impl->post = ZTRY(parse_post_processor(j.value("post_processor", Json())));

    // Needs the finished template. With a max_length of 512 and one id each for start and end, 510
    // remain for the text. If the special tokens take everything the budget is 0 and no text is
    // encoded.
    std::size_t special = 0;
    for (const auto& item : impl->post) special += item.ids.size();
    impl->budget = max_length > special ? max_length - special : 0;

    const Json& padding = j.value("padding", Json());
    // An explicit pad_id in the padding section comes first, then the id of "[PAD]" in the
    // vocabulary, and 0 if neither is there.
    if (padding.is_object() && padding.contains("pad_id")) {
      impl->pad_id = ZTRY(whole_number(padding.at("pad_id"), "pad_id"));
    } else if (auto it = impl->vocab.find("[PAD]"); it != impl->vocab.end()) {
      impl->pad_id = it->second;
    }
    return Tokenizer(std::move(impl));
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("tokenizer.json is not valid: {}", e.what()));
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path, std::size_t max_length) {
  // Binary mode keeps the bytes as they are. An empty file opens without error and is then refused
  // by the JSON parser.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return ZTRY_CTX(from_json(text.str(), max_length), fmt::format("in {}", path.string()));
}

Encoding Tokenizer::encode(std::string_view text) const {
  const Impl& m = *impl_;
  std::u32string input = decode_utf8(text);
  std::vector<int64_t> ids;
  // Added (special) tokens are matched in the raw text first; the stretches between them go
  // through the normaliser, the pre-tokenizer and WordPiece.
  std::size_t start = 0;
  // start marks the first character not yet encoded and i the place being tested. The loop also
  // stops once the budget is full, so a long text is not scanned to its end.
  for (std::size_t i = 0; i < input.size() && ids.size() < m.budget;) {
    const AddedToken* hit = nullptr;
    for (const auto& t : m.added) {
      // Comparing the first character spares most full comparisons. The list is sorted by length,
      // so the first hit is the longest.
      if (input[i] == t.content[0] && input.compare(i, t.content.size(), t.content) == 0) {
        hit = &t;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    if (i > start) m.encode_plain(input.substr(start, i - start), ids);
    // Tested again because encode_plain may just have filled the budget.
    if (ids.size() < m.budget) ids.push_back(hit->id);
    i += hit->content.size();
    start = i;
  }
  // Handles the text after the last added token, or the whole text if there was none.
  if (start < input.size() && ids.size() < m.budget) m.encode_plain(input.substr(start), ids);
  if (ids.size() > m.budget) ids.resize(m.budget);

  Encoding out;
  // ids and type_ids grow together and stay equally long. With ids {7} and a template of 1, the
  // text and 2, all of type 0, the result is {1, 7, 2} and {0, 0, 0}.
  for (const auto& item : m.post) {
    const auto& part = item.sequence ? ids : item.ids;
    out.ids.insert(out.ids.end(), part.begin(), part.end());
    out.type_ids.insert(out.type_ids.end(), part.size(), item.type_id);
  }
  return out;
}

int64_t Tokenizer::pad_id() const {
  return impl_->pad_id;
}

}  // namespace zindo::kg
