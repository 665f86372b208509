/*
 * Checks that a Tokenizer built from a JSON description turns text into the expected ids and
 * refuses descriptions it cannot run. fixture() loads data/tokenizer.json, and the encoding tests
 * compare encode() with ids written by hand, framed by CLS and SEP. The tests of other pipeline
 * forms and of rejections parse the same JSON, edit a copy in memory and pass its text to
 * from_json(), so they share one vocabulary. Load errors come back as values, and the tests look
 * for a fragment of the message.
 */
#include "kg/tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"

namespace zindo::kg {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int64_t>;

// Built from the path the compiler saw for this source, so the data directory has to be there when
// the test runs.
const fs::path kData = fs::path(__FILE__).parent_path() / "data";

// Ids of the fixture's vocabulary, by hand.
enum : int64_t {
  // These values must agree with data/tokenizer.json. The enum is unscoped with int64_t
  // underneath, so its members convert straight into an Ids list.
  PAD = 0,
  UNK = 1,
  CLS = 2,
  SEP = 3,
  THE = 5,
  CAR = 6,
  BANANA = 9,
  FRUIT = 10,
  DOT = 11,
  COMMA = 12,
  BANG = 13,
  CAFE = 15,
  NAIVE = 16,
  HELLO = 17,
  WORLD = 18,
  UN = 19,
  BELIEV = 20,
  ABLE = 21,
  PLAY = 22,
  ING = 23,
  // The continuation piece that ends "cars", a different id from S, which is the separate word
  // left after the apostrophe in "car's".
  S_SUFFIX = 24,
  ZHONG = 25,
  WEN = 26,
  DOLLAR = 27,
  DASH = 28,
  A = 29,
  APOS = 36,
  S = 37,
  POSTGRES = 38,
  QL = 39,
  GO = 40
};

// max_length counts the special tokens too. A load failure is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
Tokenizer fixture(std::size_t max_length = 512) {
  auto t = Tokenizer::from_file(kData / "tokenizer.json", max_length);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return std::move(t).value();
}

TEST(Tokenizer, EncodesTableOfTexts) {
  Tokenizer tok = fixture();
  struct Case {
    const char* what;
    std::string text;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {CLS, SEP}},
      {"case and punctuation", "Hello, World!", {CLS, HELLO, COMMA, WORLD, BANG, SEP}},
      {"accents stripped after NFD", "Café NAÏVE", {CLS, CAFE, NAIVE, SEP}},
      {"combining accent typed apart", "cafe\u0301", {CLS, CAFE, SEP}},
      {"word pieces",
       "unbelievable playing cars",
       {CLS, UN, BELIEV, ABLE, PLAY, ING, CAR, S_SUFFIX, SEP}},
      {"unknown word", "xyzzy car", {CLS, UNK, CAR, SEP}},
      {"one missing piece makes the word unknown", "playx", {CLS, UNK, SEP}},
      {"CJK characters split apart", "中文car", {CLS, ZHONG, WEN, CAR, SEP}},
      {"ASCII symbols count as punctuation", "$5-a", {CLS, DOLLAR, UNK, DASH, A, SEP}},
      {"apostrophe splits", "car's", {CLS, CAR, APOS, S, SEP}},
      {"controls and format characters dropped",
       "car\t\x07 banana\u200Bfruit.",
       {CLS, CAR, UNK, DOT, SEP}},
      {"vertical tab is a control that goes, not a blank",
       "car\x0B"
       "banana",
       {CLS, UNK, SEP}},
      {"unicode white space separates",
       "car\u00A0banana\u3000fruit",
       {CLS, CAR, BANANA, FRUIT, SEP}},
      {"special token in the raw text", "[SEP]car", {CLS, SEP, CAR, SEP}},
      {"special token after normalisation is not special", "[sep]", {CLS, UNK, UNK, UNK, SEP}},
      {"bad UTF-8 is dropped", "car\xff\xfe banana", {CLS, CAR, BANANA, SEP}},
      {"word over 100 characters", std::string(101, 'a'), {CLS, UNK, SEP}},
      {"continuation", "postgresql", {CLS, POSTGRES, QL, SEP}},
  };
  for (const auto& c : cases) {
    Encoding e = tok.encode(c.text);
    EXPECT_EQ(e.ids, c.ids) << c.what;
    // A single text is all one segment, so its type ids are zeros, one for each id including CLS
    // and SEP.
    EXPECT_EQ(e.type_ids, Ids(c.ids.size(), 0)) << c.what;
  }
}

TEST(Tokenizer, TruncatesToBudgetKeepingSpecialTokens) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "go ";
  Encoding e = fixture().encode(text);
  // The 700 words give 700 ids, but CLS and SEP take two of the 512 places. That leaves 510 words
  // at indexes 1 to 510, with SEP at 511.
  ASSERT_EQ(e.ids.size(), 512u);
  EXPECT_EQ(e.ids.front(), CLS);
  EXPECT_EQ(e.ids.back(), SEP);
  EXPECT_EQ(e.ids[510], GO);

  // A word cut by the budget is cut between its pieces, as the model would see it.
  Encoding small = fixture(5).encode("unbelievable car");
  // Of the 5 places, 3 are left for pieces, just enough for the first word; "car" is lost.
  EXPECT_EQ(small.ids, (Ids{CLS, UN, BELIEV, ABLE, SEP}));
  // A budget below the two special tokens must leave room for zero pieces, not wrap round to a
  // huge unsigned count.
  Encoding tiny = fixture(1).encode("car");
  EXPECT_EQ(tiny.ids, (Ids{CLS, SEP}));  // specials are never cut
}

TEST(Tokenizer, ReadsOtherPipelineForms) {
  core::Json j = core::Json::parse(testing::read_file(kData / "tokenizer.json"));
  // BertProcessing with type ids, a Sequence pre-tokenizer with a regex split, no normaliser.
  j["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  // Without a normaliser nothing is lowercased, which is why "Car" is expected to be UNK below
  // while "car" is found.
  j["normalizer"] = nullptr;
  j["pre_tokenizer"] = {{"type", "Sequence"},
                        {"pretokenizers",
                         {{{"type", "WhitespaceSplit"}},
                          {{"type", "Split"},
                           {"pattern", {{"Regex", "-+"}}},
                           {"behavior", "Removed"},
                           {"invert", false}}}}};
  j["padding"] = {{"pad_id", 7}};
  auto tok = Tokenizer::from_json(j.dump(), 512);
  ASSERT_TRUE(tok.has_value()) << tok.error().message;
  // White space gives "car--banana" and "Car"; the regex then takes the whole run of dashes out,
  // leaving "car" and "banana" with no id for the dashes.
  EXPECT_EQ(tok->encode("car--banana Car").ids, (Ids{CLS, CAR, BANANA, UNK, SEP}));
  EXPECT_EQ(tok->pad_id(), 7);
  EXPECT_EQ(fixture().pad_id(), PAD);

  // Split behaviours on a literal pattern.
  struct Case {
    const char* behavior;
    Ids ids;
  };
  // The pieces of "car--a" by behaviour: Isolated gives car, -, -, a; Contiguous gives car, --, a;
  // MergedWithPrevious gives car-, -, a; MergedWithNext gives car, -, -a. A piece that joins a
  // dash to something else is not in the vocabulary and becomes UNK.
  for (const auto& c : std::vector<Case>{{"Isolated", {CLS, CAR, DASH, DASH, A, SEP}},
                                         {"Contiguous", {CLS, CAR, UNK, A, SEP}},
                                         {"MergedWithPrevious", {CLS, UNK, DASH, A, SEP}},
                                         {"MergedWithNext", {CLS, CAR, DASH, UNK, SEP}}}) {
    j["pre_tokenizer"] = {{"type", "Split"},
                          {"pattern", {{"String", "-"}}},
                          {"behavior", c.behavior},
                          {"invert", false}};
    auto t = Tokenizer::from_json(j.dump(), 512);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->encode("car--a").ids, c.ids) << c.behavior;
  }
}

TEST(Tokenizer, RejectsWhatItCannotRun) {
  core::Json base = core::Json::parse(testing::read_file(kData / "tokenizer.json"));
  struct Case {
    const char* what;
    std::string json;
    std::string message;
  };
  // Copies the base before changing one key of its model, so each case has exactly one fault.
  auto with = [&](const char* key, core::Json v) {
    core::Json j = base;
    j["model"][key] = std::move(v);
    return j.dump();
  };
  core::Json bad_pattern = base;
  bad_pattern["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(["}}}};
  const std::vector<Case> cases = {
      {"not JSON", "{", "tokenizer.json is not valid"},
      {"BPE model", with("type", "BPE"), "tokenizer model \"BPE\" is not supported"},
      {"no unknown token", with("unk_token", "[NOPE]"), "lacks its unknown token \"[NOPE]\""},
      {"bad regex", bad_pattern.dump(), "bad pre-tokenizer pattern \"([\""},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json, 512);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos)
        << c.what << ": " << t.error().message;
  }
  // Every number the tokenizer turns into an id or a count must be a whole number in range;
  // a whole number written with a fraction still reads.
  auto edit = [&](auto change) {
    core::Json j = base;
    change(j);
    return j.dump();
  };
  // Ids must fit a signed 64-bit integer. UINT64_MAX and 9.5e18 are above its maximum of about
  // 9.22e18, while -1e20 and 1e300 are far outside. The check has to come before the conversion,
  // because casting an out-of-range double to an integer is undefined in C++.
  const std::vector<Case> numbers = {
      {"vocabulary id", edit([](core::Json& j) { j["model"]["vocab"]["car"] = -1e20; }),
       "the id of vocabulary token \"car\" is -1e+20, not a whole number from 0 to "
       "9223372036854775807"},
      {"fractional id", edit([](core::Json& j) { j["model"]["vocab"]["car"] = 2.5; }),
       "the id of vocabulary token \"car\" is 2.5"},
      {"id past 64 bits", edit([](core::Json& j) { j["model"]["vocab"]["car"] = UINT64_MAX; }),
       "is 18446744073709551615, not"},
      {"added token id", edit([](core::Json& j) { j["added_tokens"][0]["id"] = -3; }),
       "an added token's id is -3"},
      {"special ids",
       edit([](core::Json& j) { j["post_processor"]["special_tokens"]["[CLS]"]["ids"] = {1e300}; }),
       "an id of special token \"[CLS]\" is 1e+300"},
      {"type id",
       edit([](core::Json& j) { j["post_processor"]["single"][1]["Sequence"]["type_id"] = -1e20; }),
       "a type id is -1e+20"},
      {"pad id", edit([](core::Json& j) {
         j["padding"] = {{"pad_id", 9.5e18}};
       }),
       "pad_id is 9.5e+18"},
      {"word length", edit([](core::Json& j) { j["model"]["max_input_chars_per_word"] = -1; }),
       "max_input_chars_per_word is -1"},
  };
  for (const auto& c : numbers) {
    auto t = Tokenizer::from_json(c.json, 512);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos)
        << c.what << ": " << t.error().message;
  }
  // 7.0 is stored as a floating-point number but has no fraction, so it is accepted as 7, unlike
  // the 2.5 above.
  auto whole = Tokenizer::from_json(edit([](core::Json& j) {
                                      j["padding"] = {{"pad_id", 7.0}};
                                    }),
                                    512);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->pad_id(), 7);

  auto missing = Tokenizer::from_file(kData / "nope.json", 512);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace zindo::kg
