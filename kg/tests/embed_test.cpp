/*
 * Tests the embedder from text preparation through model loading and download to the backfill
 * loop, without a database. A test that needs the embedder first builds an EmbedderHome, which
 * resets the process-wide embedder onto a temporary folder. A call such as warm() or ready() then
 * starts the load in the background, and the test polls for the outcome before it asks for
 * vectors. The backfill tests use MemoryStore in place of the graph, which counts the fetches and
 * records the order of the stores. Because the embedder's state is shared by the whole process,
 * these tests cannot run side by side in one process.
 */
#include "kg/embed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/tests/support/test_support.hpp"
#include "kg/tests/embed_fixture.hpp"
#include "kg/tests/hub_server.hpp"

namespace zindo::kg::embed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kg::testing::EmbedderHome;
using kg::testing::log_text;
using kg::testing::tiny_model;
using kg::testing::wait_until;

// Both texts are looked for inside captured log lines, so they must match the embedder's wording
// exactly. The first ends at the colon because the cause, which varies, follows it.
const std::string kInitFailed = "kg embedder init failed — semantic search off, FTS only: ";
const std::string kBadDims = "kg embedder returned unexpected dimensionality; dropping batch";

// For unit vectors this is the cosine similarity. The sum is kept in double so that rounding over
// 384 terms stays far below the tolerances used here; b must be at least as long as a.
double dot(const Vector& a, const Vector& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

TEST(EmbedText, InputAndTruncation) {
  struct Case {
    const char* what;
    std::string label;
    std::optional<std::string> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"label trimmed, no body", "  Use WAL \t", std::nullopt, "Use WAL"},
      {"blank body adds nothing", "  Use WAL ", "\n \t\n", "Use WAL"},
      {"body trimmed after one line feed", "Use WAL", " word ", "Use WAL\nword"},
      {"Unicode white space trimmed", "\u3000\u00A0label\u2003", "\u2028", "label"},
      {"inner white space kept", "a  b", "c\n\nd", "a  b\nc\n\nd"},
  };
  for (const auto& c : cases) EXPECT_EQ(embed_input(c.label, c.body), c.text) << c.what;

  std::string long_label;
  for (int i = 0; i < 500; ++i) long_label += "é語a";  // 1500 characters, 3000+ bytes
  std::string cut = embed_input(long_label, std::nullopt);
  EXPECT_EQ(cut, truncate_chars(long_label, 1000));
  std::size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. The two
  // bytes of é thus count once, as do the three of 語.
  for (char ch : cut) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1000u);
  // 333 full runs make 999 characters and end in "a", so the cut falls just after the next é. The
  // last three bytes are that "a" and the two bytes of é.
  EXPECT_EQ(cut.substr(cut.size() - 3), "aé");  // character 1000 is the é of the 334th run

  const std::string thousand(1000, 'x');
  EXPECT_EQ(truncate_chars(thousand, 1000), thousand);
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // Two characters are four bytes here; a cut counted in bytes would split 語.
  EXPECT_EQ(truncate_chars("a語b", 2), "a語");
}

TEST(EmbedText, PgvectorTextReadsBackExactly) {
  Vector v = {0.1f, -2.5f, 1e-8f, 0.33333334f};
  // Each number is the short decimal that reads back as the same float. Six digits would not do
  // for the last one: 0.333333 is a different float.
  EXPECT_EQ(to_pgvector(v), "[0.1,-2.5,1e-08,0.33333334]");
  EXPECT_EQ(to_pgvector({}), "[]");
}

TEST(Embedder, TinyModelGivesUnitVectorsThatMeanSomething) {
  for (bool token_types : {false, true}) {
    EmbedderHome home(tiny_model(384, token_types));
    EXPECT_FALSE(ready());  // Idle: no model yet, loading starts
    // Waits for either outcome, so that a failed load ends the wait at once and the next line can
    // show the log.
    ASSERT_TRUE(wait_until([] { return is_ready() || is_failed(); }));
    ASSERT_TRUE(is_ready()) << log_text(home.logs);

    auto vs = try_embed_batch({"The car", "an automobile", "banana fruit", "the car"});
    ASSERT_TRUE(vs.has_value());
    ASSERT_EQ(vs->size(), 4u);
    for (const auto& v : *vs) {
      // Has to be an ASSERT: the loops below index every vector up to kDimensions.
      ASSERT_EQ(v.size(), kDimensions);
      EXPECT_NEAR(dot(v, v), 1.0, 1e-5);
    }
    EXPECT_GT(dot((*vs)[0], (*vs)[1]), 0.9) << "no word in common, same meaning";
    EXPECT_LT(dot((*vs)[0], (*vs)[2]), 0.5);
    // Case and batch company do not change a text's vector.
    auto alone = try_embed("The car");
    ASSERT_TRUE(alone.has_value());
    for (std::size_t i = 0; i < kDimensions; ++i) {
      // Entry 3 differs from the single text only in case, entry 0 only in having been embedded
      // with longer neighbours. The small tolerance allows for rounding that varies with the shape
      // of the batch.
      EXPECT_NEAR((*alone)[i], (*vs)[3][i], 1e-6);
      EXPECT_NEAR((*alone)[i], (*vs)[0][i], 1e-6);
    }
  }
}

TEST(Embedder, WrongDimensionDropsTheWholeBatch) {
  EmbedderHome home(tiny_model(383, false));
  warm();
  ASSERT_TRUE(wait_until(is_ready));
  EXPECT_FALSE(try_embed_batch({"car", "banana"}).has_value());
  EXPECT_FALSE(try_embed("car").has_value());
  // One warning for each refused call, whether it came as a batch or as a single text.
  EXPECT_EQ(home.logs.count_containing(kBadDims), 2);
}

TEST(Embedder, CorruptModelFailsOnceWithTheWarning) {
  // Only the model is replaced; the tokenizer keeps its default, the good fixture file, so the
  // failure can come from the model alone.
  EmbedderHome home(kg::testing::ModelFiles{.model = "not an onnx model"});
  EXPECT_EQ(try_embed_batch({}), std::vector<Vector>{});  // even before anything loads
  EXPECT_FALSE(ready());
  EXPECT_FALSE(ready());  // still loading or failed: no second load
  warm();
  ASSERT_TRUE(wait_until(is_failed));
  EXPECT_EQ(home.logs.count_containing(kInitFailed), 1) << log_text(home.logs);
  EXPECT_EQ(home.logs.count_containing("model.onnx"), 1) << log_text(home.logs);
  EXPECT_FALSE(try_embed("car").has_value());
  EXPECT_EQ(try_embed_batch({}), std::vector<Vector>{});
  warm();
  EXPECT_FALSE(ready());
  EXPECT_TRUE(is_failed());  // final
  EXPECT_EQ(home.logs.count_containing(kInitFailed), 1);
}

TEST(Embedder, DisabledBeforeUseNeverOpensTheModel) {
  // A corrupt model would log a warning if anything tried to load it.
  EmbedderHome home(kg::testing::ModelFiles{.model = "garbage"});
  // No wait is needed: switching off an idle embedder makes it failed at once, and the later calls
  // leave it so.
  disable();
  EXPECT_TRUE(is_failed());
  EXPECT_FALSE(ready());
  // warm() decides under the lock, before it returns, whether a load starts.
  warm();
  EXPECT_FALSE(try_embed("car").has_value());
  EXPECT_TRUE(is_failed());
  EXPECT_EQ(home.logs.count_containing(kInitFailed), 0);
}

TEST(Embedder, FirstUseDownloadsIntoEmbedModels) {
  // Declared before home and therefore destroyed after it, so the server outlives the embedder's
  // use of it. The environment variable likewise stays set until loading has ended.
  kg::testing::HubServer hub;
  auto files = tiny_model(384, false);
  const std::string base = "/BAAI/bge-small-en-v1.5/resolve/main/";
  // The slow answer keeps the embedder Loading while it is switched off.
  hub.route(base + "onnx/model.onnx", {.body = files.model, .delay = 300ms});
  hub.route(base + "tokenizer.json", {.body = files.tokenizer});
  ::setenv("ZINDO_EMBED_HUB", hub.url().c_str(), 1);
  EmbedderHome home;  // no model files yet

  warm();
  disable();  // too late: loading has begun
  ASSERT_TRUE(wait_until([] { return is_ready() || is_failed(); }));
  ::unsetenv("ZINDO_EMBED_HUB");
  ASSERT_TRUE(is_ready()) << log_text(home.logs);
  fs::path folder = home.dir.path() / "embed-models" / "bge-small-en-v1.5";
  EXPECT_EQ(zindo::testing::read_file(folder / "model.onnx"), files.model);
  EXPECT_EQ(zindo::testing::read_file(folder / "tokenizer.json"), files.tokenizer);
  EXPECT_GE(home.logs.count_containing("downloaded embedding model file"), 2);
}

TEST(Embedder, InterruptedDownloadFailsAndLeavesNoModel) {
  kg::testing::HubServer hub;
  auto files = tiny_model(384, false);
  const std::string base = "/BAAI/bge-small-en-v1.5/resolve/main/";
  // The server sends half of the model and then drops the connection, so the loader has received
  // real bytes before the failure.
  hub.route(base + "onnx/model.onnx",
            {.body = files.model, .send_before_stall = files.model.size() / 2, .drop = true});
  hub.route(base + "tokenizer.json", {.body = files.tokenizer});
  ::setenv("ZINDO_EMBED_HUB", hub.url().c_str(), 1);
  EmbedderHome home;
  warm();
  ASSERT_TRUE(wait_until(is_failed));
  ::unsetenv("ZINDO_EMBED_HUB");
  EXPECT_EQ(home.logs.count_containing(kInitFailed), 1);
  fs::path folder = home.dir.path() / "embed-models" / "bge-small-en-v1.5";
  EXPECT_FALSE(fs::exists(folder / "model.onnx"));
  // Looks at everything in the folder, so a partial file left under any other name fails the test
  // too. The complete tokenizer may stay.
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "tokenizer.json") << "left behind: " << e.path();
  }
}

// An in-memory graph: nodes newest first, as the database hands them out.
class MemoryStore : public VectorStore {
 public:
  // Ids count up from the newest node, "0"; even ones are labelled "banana" and odd ones "car".
  explicit MemoryStore(int n) {
    for (int i = 0; i < n; ++i) nodes_.push_back({std::to_string(i), i % 2 ? "car" : "banana", {}});
  }
  // Skips nodes that have a vector, so progress depends on store(): with a limit of 64 the first
  // call gives 0 to 63 and, once those are stored, the next gives 64 to 127. If nothing is stored,
  // the same nodes come back. Empty answers count as fetches too.
  core::Result<std::vector<PendingNode>> unembedded(int limit) override {
    std::lock_guard lock(mu_);
    ++fetches;
    std::vector<PendingNode> out;
    for (const auto& n : nodes_) {
      if (out.size() == static_cast<std::size_t>(limit)) break;
      if (!vectors.count(n.id)) out.push_back(n);
    }
    return out;
  }
  core::Result<void> store(const std::string& id, const Vector& v, bool only_if_missing) override {
    std::lock_guard lock(mu_);
    if (!only_if_missing || !vectors.count(id)) vectors[id] = v;
    // Records the call even when the condition kept the older vector, so order lists attempts and
    // not changes.
    order.push_back(id);
    return {};
  }
  // Guards the members against the backfill's thread. Tests lock it while that thread may be
  // running and read freely once it has ended.
  std::mutex mu_;
  std::vector<PendingNode> nodes_;
  std::map<std::string, Vector> vectors;
  std::vector<std::string> order;
  int fetches = 0;
};

constexpr BackfillPacing kFast{.model_poll = 10ms, .pause = 0ms};

TEST(Backfill, EmbedsNewestFirstAndStopsAfter512Batches) {
  EmbedderHome home(tiny_model(384, false));
  MemoryStore store(70'000);
  warm();
  // Runs on the calling thread and waits for the model itself, so the store can be read without
  // the lock afterwards.
  backfill_embeddings(store, kFast);
  // 512 batches of 64 make 32,768 nodes, ids 0 to 32767; the rest stay without a vector although
  // the store still has them.
  EXPECT_EQ(store.vectors.size(), 32'768u);
  EXPECT_EQ(store.fetches, 512);
  EXPECT_EQ(store.order.front(), "0");
  EXPECT_EQ(store.order.back(), "32767");
  EXPECT_EQ(store.vectors.at("1").size(), kDimensions);

  MemoryStore few(70);  // ends when nothing is left
  backfill_embeddings(few, kFast);
  EXPECT_EQ(few.vectors.size(), 70u);
  // Batches of 64 and 6, then an empty one: only an empty answer ends the loop, not a short one.
  EXPECT_EQ(few.fetches, 3);
}

TEST(Backfill, EndsWithoutUpdatesOnFailureOrWrongDimension) {
  {
    EmbedderHome home(tiny_model(383, false));
    MemoryStore store(100);
    warm();
    backfill_embeddings(store, kFast);
    EXPECT_TRUE(store.vectors.empty());
    // The loop must stop at the first dropped batch. Nothing was stored, so another fetch would
    // return the same nodes again.
    EXPECT_EQ(store.fetches, 1);
    EXPECT_EQ(home.logs.count_containing(kBadDims), 1);
  }
  {
    EmbedderHome home(tiny_model(384, false));
    disable();
    MemoryStore store(10);
    backfill_embeddings(store, kFast);  // returns at its first check
    EXPECT_EQ(store.fetches, 0);
  }
}

TEST(Backfill, StartsOncePerProcessAndWritesGetTheirVector) {
  EmbedderHome home(tiny_model(384, false));
  auto first = std::make_shared<MemoryStore>(3);
  auto second = std::make_shared<MemoryStore>(3);
  init_embeddings(first);
  init_embeddings(second);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(first->mu_);
    return first->vectors.size() == 3;
  }));
  // The third vector may be stored before the backfill has finished, so its end is awaited before
  // the stores are read without a lock.
  ASSERT_TRUE(testing::wait_backfill_end(std::chrono::seconds(30)));
  EXPECT_EQ(second->fetches, 0) << "only the first handle's graph is backfilled";

  // A write always replaces the vector with one of its new text.
  Vector before = first->vectors.at("0");
  // Node "0" was backfilled as "banana", so its new text must give a different vector, and one
  // made from the trimmed label and body.
  spawn_embed(first, "0", "  car ", std::string("automobile vehicle"));
  testing::drain();
  Vector after = first->vectors.at("0");
  ASSERT_EQ(after.size(), kDimensions);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, *try_embed("car\nautomobile vehicle"));
}

TEST(Backfill, DisabledEmbedderStoresNothingOnWrite) {
  EmbedderHome home(tiny_model(384, false));
  disable();
  auto store = std::make_shared<MemoryStore>(1);
  spawn_embed(store, "0", "car", std::nullopt);
  testing::drain();
  // Checks order and not vectors, as it would also show a store call that changed nothing.
  EXPECT_TRUE(store->order.empty());
}

}  // namespace
}  // namespace zindo::kg::embed
