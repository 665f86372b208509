// The embedder against a real graph database: write-time vectors, the backfill of imported
// nodes, the conditional update, and graphs without pgvector.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "kg/embed.hpp"
#include "kg/lib.hpp"
#include "kg/tests/embed_fixture.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg::embed {
namespace {

using kg::testing::EmbedderHome;
using kg::testing::pg_value;
using kg::testing::tiny_model;
using kg::testing::wait_until;
using zindo::testing::pg_exec;

// A database at schema version 2, its graph handle opened with the embedder plugged in.
struct Graph {
  // ASSERT macros cannot be used in a constructor, so a failed connection or migration is only
  // recorded and kg stays empty. Tests therefore check ASSERT_TRUE(g.kg) before they use the
  // handle.
  explicit Graph(const std::string& url) {
    auto opened = KnowledgeGraph::connect(url);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (!opened) return;
    auto migrated = opened->ensure_event_schema();
    EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().message);
    if (migrated) kg.emplace(std::move(*opened));
  }
  std::optional<KnowledgeGraph> kg;
};

// Inserts with plain SQL and not through the graph handle, so the row starts without a vector.
// Label and body are pasted into the statement and must hold no single quote; an empty body is
// stored as NULL. A larger age_seconds makes an older node: 3 puts created_at three seconds back.
std::string insert_node(const std::string& url, const std::string& label,
                        const std::string& body = "", int age_seconds = 0) {
  return pg_value(url, "INSERT INTO kg_node (kind, label, body, created_at) VALUES ('Note', '" +
                           label + "', " + (body.empty() ? "NULL" : "'" + body + "'") +
                           ", now() - interval '" + std::to_string(age_seconds) +
                           " seconds') RETURNING id");
}

// Strips the outer brackets and splits at the commas: "[0.5,-1]" becomes "0.5,-1" and then {0.5,
// -1}, and "[]" gives an empty vector. The text must have its brackets; substr throws on an empty
// string.
Vector parse_vector(std::string text) {
  Vector v;
  std::stringstream in(text.substr(1, text.size() - 2));
  for (std::string item; std::getline(in, item, ',');) v.push_back(std::stof(item));
  return v;
}

// The order of the set-up matters: EmbedderHome resets the embedder, the hooks are installed, and
// only then does Graph open its handle, which starts the model loading. That is why no warm() is
// needed before the wait for is_ready.
TEST(EmbedGraph, WriteGetsTheVectorTheLibraryComputes) {
  ZINDO_REQUIRE_PG(url);
  EmbedderHome home(tiny_model(384, false));
  install_graph_hooks();
  Graph g(url);
  ASSERT_TRUE(g.kg);
  std::string id = insert_node(url, "Prefer the car");
  // A write before the model is ready gets no vector (the backfill sees to it), so wait.
  ASSERT_TRUE(wait_until(is_ready));
  // The stray blanks and the line feed are deliberate: the vector must equal that of the trimmed
  // "Prefer the car\nautomobile" below. The row itself has no body, so a vector made by the
  // backfill from the stored label alone would not match.
  g.kg->spawn_embed(id, " Prefer the car ", std::string("automobile\n"));
  embed::testing::drain();
  const std::string where = " FROM kg_node WHERE id = '" + id + "'";

  EXPECT_EQ(pg_value(url, "SELECT vector_dims(embedding)" + where), "384");
  EXPECT_NEAR(std::stod(pg_value(url, "SELECT vector_norm(embedding)" + where)), 1.0, 1e-5);
  Vector stored = parse_vector(pg_value(url, "SELECT embedding::text" + where));
  EXPECT_EQ(stored, *try_embed("Prefer the car\nautomobile"));

  // The text form reads back as the same vector.
  EXPECT_EQ(pg_exec(url, "UPDATE kg_node SET embedding = '" + to_pgvector(stored) + "'"), "");
  // Compares floats exactly, so the decimal text has to carry enough digits to restore each one.
  EXPECT_EQ(parse_vector(pg_value(url, "SELECT embedding::text" + where)), stored);
}

TEST(EmbedGraph, SemanticMatchWithoutACommonWord) {
  ZINDO_REQUIRE_PG(url);
  EmbedderHome home(tiny_model(384, false));
  install_graph_hooks();
  Graph g(url);
  ASSERT_TRUE(g.kg);
  ASSERT_TRUE(wait_until(is_ready));
  for (const char* label : {"the car", "banana fruit", "deploy the release"}) {
    g.kg->spawn_embed(insert_node(url, label), label, std::nullopt);
  }
  // Polls the table and not the queue, since either the spawned writes or the backfill may fill a
  // given row.
  ASSERT_TRUE(wait_until([&] {
    return pg_value(url, "SELECT count(*) FROM kg_node WHERE embedding IS NULL") == "0";
  }));
  auto q = try_embed("automobile vehicle");
  ASSERT_TRUE(q);
  // The operator is pgvector's cosine distance, so ascending order puts the closest meaning first.
  // The query vector travels as a binary parameter, which tests that form against vectors already
  // stored.
  auto rows = g.kg->pool().exec("SELECT label FROM kg_node ORDER BY embedding <=> $1 LIMIT 1",
                                {pg::Param::bytes(to_pgvector_binary(*q))});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ((*rows)[0].text("label").value(), "the car");
}

TEST(EmbedGraph, BackfillsImportedNodesAndKeepsFresherVectors) {
  ZINDO_REQUIRE_PG(url);
  EmbedderHome home(tiny_model(384, false));
  {
    auto prepare = KnowledgeGraph::connect(url);  // no hooks yet: nothing embeds
    ASSERT_TRUE(prepare && prepare->ensure_event_schema());
  }
  // 150 imported nodes (three batches), the newest holding a vector of its own already.
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (kind, label, created_at) SELECT 'Note', 'car ' || i, "
                    "now() - i * interval '1 second' FROM generate_series(1, 150) i"),
            "");
  // A constant 0.5 in 384 places has length of about 9.8, so it cannot be mistaken for one of the
  // embedder's unit vectors. With this node done, 149 are left, taken as 64, 64 and 21.
  ASSERT_EQ(pg_exec(url,
                    "UPDATE kg_node SET embedding = array_fill(0.5, ARRAY[384])::vector "
                    "WHERE label = 'car 1'"),
            "");
  install_graph_hooks();
  Graph g(url);
  ASSERT_TRUE(g.kg);
  ASSERT_TRUE(wait_until([&] {
    return pg_value(url, "SELECT count(*) FROM kg_node WHERE embedding IS NULL") == "0";
  }));
  EXPECT_EQ(pg_value(url,
                     "SELECT embedding = array_fill(0.5, ARRAY[384])::vector FROM kg_node "
                     "WHERE label = 'car 1'"),
            "t");

  // The conditional update keeps a vector written meanwhile; the write-time one replaces it.
  auto store = graph_store(*g.kg);
  std::string id = pg_value(url, "SELECT id FROM kg_node WHERE label = 'car 2'");
  std::string before = pg_value(url, "SELECT embedding::text FROM kg_node WHERE label = 'car 2'");
  Vector other(384, 0.0f);
  other[0] = 1.0f;
  // A conditional update that finds a vector in place changes nothing and still reports success,
  // so callers cannot tell from the result whether theirs was stored.
  ASSERT_TRUE(store->store(id, other, true));
  EXPECT_EQ(pg_value(url, "SELECT embedding::text FROM kg_node WHERE label = 'car 2'"), before);
  ASSERT_TRUE(store->store(id, other, false));
  EXPECT_EQ(pg_value(url, "SELECT embedding::text FROM kg_node WHERE label = 'car 2'"),
            to_pgvector(other));
}

// A model with 383 outputs loads and becomes ready all the same; the mismatch shows only when
// vectors are made. Both routes to the table, the write and the backfill, have to refuse them.
TEST(EmbedGraph, WrongDimensionUpdatesNoRow) {
  ZINDO_REQUIRE_PG(url);
  EmbedderHome home(tiny_model(383, false));
  install_graph_hooks();
  Graph g(url);
  ASSERT_TRUE(g.kg);
  for (int i = 0; i < 5; ++i) insert_node(url, "car", "", i);
  ASSERT_TRUE(wait_until(is_ready));
  g.kg->spawn_embed(pg_value(url, "SELECT id FROM kg_node LIMIT 1"), "car", std::nullopt);
  embed::testing::drain();
  // The backfill has looked at the stored nodes and given up on the wrong dimension.
  ASSERT_TRUE(embed::testing::wait_backfill_end(std::chrono::seconds(30)));
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node WHERE embedding IS NOT NULL"), "0");
  // A lower bound, because the write and the backfill can each log the message.
  EXPECT_GE(home.logs.count_containing("unexpected dimensionality"), 1);
}

TEST(EmbedGraph, GraphWithoutPgvectorStillTakesWrites) {
  ZINDO_REQUIRE_PG(admin);
  const std::string url = kg::testing::owner_without_vector_url(admin);
  EmbedderHome home(tiny_model(384, false));
  install_graph_hooks();
  Graph g(url);
  ASSERT_TRUE(g.kg);
  // Proves the premise first: the migration succeeded yet left out the embedding column, so the
  // errors expected below come from its absence.
  EXPECT_EQ(pg_value(url,
                     "SELECT count(*) FROM information_schema.columns WHERE "
                     "table_name = 'kg_node' AND column_name = 'embedding'"),
            "0");
  std::string id = insert_node(url, "car");
  g.kg->spawn_embed(id, "car", std::nullopt);
  embed::testing::drain();
  auto store = graph_store(*g.kg);
  EXPECT_FALSE(store->unembedded(64).has_value());  // the backfill's first query fails: it ends
  // Even the unconditional update comes back as an error value, and the node written before it
  // stays readable.
  EXPECT_FALSE(store->store(id, Vector(384, 0.1f), false).has_value());
  EXPECT_EQ(pg_value(url, "SELECT label FROM kg_node WHERE id = '" + id + "'"), "car");
}

}  // namespace
}  // namespace zindo::kg::embed
