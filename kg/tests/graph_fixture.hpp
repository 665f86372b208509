// A migrated test graph with seeding by plain SQL: nodes with any column set, edges, and
// vectors pointing along one axis. The embedder is switched off so that searches run on
// full text alone unless a test hands them a vector.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/tests/support/test_support.hpp"
#include "kg/embed.hpp"
#include "kg/lib.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg::testing {

// 'text' as an SQL literal (test data only).
inline std::string lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
inline std::string lit(const std::optional<std::string>& s) {
  return s ? lit(*s) : "NULL";
}

// pgvector text of the unit vector along axis `axis` (0..383), mixed with `other` by `mix`.
inline std::string axis_vector(int axis, int other = -1, double mix = 0.0) {
  std::string out = "[";
  for (int i = 0; i < 384; ++i) {
    if (i) out += ',';
    double v = (i == axis ? 1.0 : 0.0) + (i == other ? mix : 0.0);
    out += std::to_string(v);
  }
  return out + "]";
}
inline std::vector<float> axis_floats(int axis) {
  std::vector<float> v(384, 0.0f);
  v[axis] = 1.0f;
  return v;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    embed::testing::reset(models_.path());
    embed::disable();
    auto admin = zindo::testing::pg_admin_url();
    if (!admin) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")
        FAIL() << "ZINDO_TEST_PG_URL is not set";
      GTEST_SKIP() << "ZINDO_TEST_PG_URL is not set";
    }
    url = zindo::testing::fresh_database(*admin);
    auto g = KnowledgeGraph::connect(url);
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_TRUE(g->ensure_event_schema());
    kg.emplace(*g);
  }
  void TearDown() override {
    if (kg) kg->pool().close();
  }

  // Inserts a node; `set` is an extra assignment list applied after the insert, such as
  // "updated_at = now() - interval '31 days', outcome = 'failure'". Returns its id.
  std::string node(const std::string& kind, const std::string& label,
                   const std::optional<std::string>& body = std::nullopt,
                   const std::optional<std::string>& ws = std::nullopt,
                   const std::string& set = "") {
    std::string id =
        pg_value(url, "INSERT INTO kg_node (kind, label, body, workspace_id) VALUES (" + lit(kind) +
                          ", " + lit(label) + ", " + lit(body) + ", " + lit(ws) + ") RETURNING id");
    EXPECT_EQ(id.size(), 36u) << id;
    if (!set.empty()) sql("UPDATE kg_node SET " + set + " WHERE id = '" + id + "'");
    return id;
  }
  void edge(const std::string& from, const std::string& to, const std::string& type) {
    sql("INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) VALUES ('" + from + "', '" + to +
        "', " + lit(type) + ")");
  }
  void sql(const std::string& statement) {
    auto err = zindo::testing::pg_exec(url, statement);
    ASSERT_EQ(err, "") << statement;
  }
  std::string value(const std::string& query) { return pg_value(url, query); }
  std::string col(const std::string& id, const std::string& column) {
    return value("SELECT " + column + " FROM kg_node WHERE id = '" + id + "'");
  }

  zindo::testing::TempDir models_;
  std::string url;
  std::optional<KnowledgeGraph> kg;
};

}  // namespace zindo::kg::testing
