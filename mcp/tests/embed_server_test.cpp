// The server and the hooks as processes, with a model on disk: the server's writes get the
// vectors the library computes, and a hook never loads the model.
#include <gtest/gtest.h>

#include "kg/embed.hpp"
#include "kg/lib.hpp"
#include "kg/tests/embed_fixture.hpp"
#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/cli_util.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

namespace fs = std::filesystem;
using kg::testing::pg_value;

constexpr const char* kInitFailed = "kg embedder init failed";

// Puts the model files where the embedder looks for them under `home`.
void install_model(const fs::path& home, const kg::testing::ModelFiles& files) {
  auto folder = home / ".zindo" / "embed-models" / kg::embed::kModelFolder;
  zindo::testing::write_file(folder / "model.onnx", files.model);
  zindo::testing::write_file(folder / "tokenizer.json", files.tokenizer);
}

void migrate(const std::string& url) {
  auto g = kg::KnowledgeGraph::connect(url);
  ASSERT_TRUE(g) << g.error().message;
  ASSERT_TRUE(g->ensure_event_schema());
}

TEST(EmbedServer, WritesThroughTheServerGetTheLibrarysVector) {
  ZINDO_REQUIRE_PG(url);
  migrate(url);
  auto files = kg::testing::tiny_model(384, false);
  testing::Server s({{"ZINDO_KG_URL", url},
                     {"ZINDO_WORKSPACE_ID", "w1"},
                     // Nothing may be fetched: the model is already in place.
                     {"ZINDO_EMBED_HUB", "http://127.0.0.1:1"}},
                    [&](const fs::path& home) { install_model(home, files); });
  std::string reply = s.ask(testing::call(
      1, "kg.remember", R"({"label":"Bounded queues","body":"Producers block when full."})"));
  auto at = reply.find("id=");
  ASSERT_NE(at, std::string::npos) << reply;
  std::string id = reply.substr(at + 3, 36);
  std::string has_vector =
      "SELECT count(*) FROM kg_node WHERE id = '" + id + "' AND embedding IS NOT NULL";
  EXPECT_TRUE(kg::testing::wait_until([&] { return pg_value(url, has_vector) == "1"; }))
      << s.stderr_text();

  // The same text embedded here, by the library with the same model, gives the same vector.
  kg::testing::EmbedderHome here(files);
  std::optional<kg::embed::Vector> mine;
  ASSERT_TRUE(kg::testing::wait_until([&] {
    mine = kg::embed::try_embed(
        kg::embed::embed_input("Bounded queues", std::string("Producers block when full.")));
    return mine.has_value();
  }));
  std::string distance =
      pg_value(url, "SELECT (embedding <=> '" + kg::embed::to_pgvector(*mine) +
                        "'::vector) < 1e-5 FROM kg_node WHERE id = '" + id + "'");
  EXPECT_EQ(distance, "t");
  EXPECT_EQ(s.finish(), 0);
}

TEST(EmbedServer, HooksNeverLoadTheModelWhileTheServerDoes) {
  ZINDO_REQUIRE_PG(url);
  migrate(url);
  // A model that cannot load: whoever tries says so on standard error.
  kg::testing::ModelFiles broken{.model = "not an onnx model"};
  zindo::testing::TempDir home;
  install_model(home.path(), broken);
  testing::Env env{{"HOME", home.path().string()},
                   {"ZINDO_KG_URL", url},
                   {"ZINDO_WORKSPACE_ID", "w1"},
                   {"ZINDO_EMBED_HUB", std::string("http://127.0.0.1:1")},
                   {"ZINDO_LOG", std::string("warn")}};
  for (const char* hook : {"brief", "ground", "endturn"}) {
    auto r = testing::run_mcp({hook}, env, R"({"prompt":"Why does src/queue.rs stall?"})");
    EXPECT_EQ(r.status, 0) << hook;
    EXPECT_EQ(r.err.find(kInitFailed), std::string::npos) << hook << ": " << r.err;
  }

  testing::Server s({{"ZINDO_KG_URL", url}, {"ZINDO_EMBED_HUB", "http://127.0.0.1:1"}},
                    [&](const fs::path& h) { install_model(h, broken); });
  EXPECT_TRUE(kg::testing::wait_until([&] {
    return s.stderr_text().find(kInitFailed) != std::string::npos;
  })) << s.stderr_text();
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace zindo::mcp
