/*
 * Answers questions about how stored knowledge is used, by reading the kg_event, kg_node, kg_edge,
 * kg_outcome and kg_usage_snapshot tables and turning the results into JSON. The grounding events
 * that log_event writes are the main source: their fact_ids arrays are either expanded inside SQL
 * for counting or parsed here and matched to nodes. window_start gives the lower time bound that
 * the counting functions take, and insights_summary builds on recall_stats. No state is kept
 * between calls except SQL texts built on first use, and the database is only read.
 */
#include "kg/insights.hpp"

#include <algorithm>
#include <map>

#include "kg/model.hpp"
#include "kg/search.hpp"

namespace zindo::kg {
namespace {

using core::Result;

// An array literal bound as a text parameter and cast to text[] in SQL. Both recall_stats node
// counts use it, so facts_recalled and knowledge_total cover the same kinds.
constexpr const char* kKnowledgeKinds = "{Decision,Attempt,Note,Interface}";

// The grounding events of a window: $1 workspace (none: all), $2 window start.
constexpr std::string_view kGroundWindow =
    "kind = 'ground' AND ts >= $2::timestamptz AND ($1::text IS NULL OR workspace_id = $1)";

std::string db_time(Timestamp t) {
  return format_time(t);
}

// "{a,b}" of a uuid[] column, as its elements.
std::vector<std::string> uuid_list(std::string_view text) {
  std::vector<std::string> out;
  // An empty array arrives as "{}", whose body is empty, so the loop is skipped. Anything shorter
  // has no pair of braces to strip.
  if (text.size() < 2) return out;
  std::string_view body = text.substr(1, text.size() - 2);
  size_t start = 0;
  while (start < body.size()) {
    size_t comma = body.find(',', start);
    // The last element has no comma after it, so the end of the body stands in for one. For
    // "{a,b}" the body is "a,b": the first cut is at 1, the second at 3, and start becomes 4,
    // which ends the loop. Quotes are not handled, as UUIDs need none.
    if (comma == std::string_view::npos) comma = body.size();
    out.emplace_back(body.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Timestamp window_start(int64_t days) {
  // Zero and negative values count as one day and the upper bound is ten 365-day years, which also
  // keeps the multiplication below far from overflow. For example, 7 days become 604800 seconds.
  int64_t d = std::clamp<int64_t>(days, 1, 3650);
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return now - std::chrono::seconds(d * 86400);
}

// Returns the newest passes first, each with its facts in the order the event stored them. One
// query reads the passes and a second reads the nodes of all passes together, rather than one
// query per pass.
Result<std::vector<GroundingPass>> recent_groundings(const KnowledgeGraph& kg,
                                                     const std::optional<std::string>& workspace_id,
                                                     int64_t limit) {
  int64_t n = std::clamp<int64_t>(limit, 1, 200);
  auto rows = ZTRY(kg.pool().exec(
      "SELECT ts, workspace_id, agent_id, fact_ids FROM kg_event WHERE kind = 'ground' "
      "AND fact_ids IS NOT NULL AND ($1::text IS NULL OR workspace_id = $1) "
      "ORDER BY ts DESC LIMIT $2",
      {workspace_id, n}));
  std::vector<GroundingPass> passes;
  std::vector<std::vector<std::string>> ids;
  std::vector<std::string> distinct;
  for (int i = 0; i < rows.size(); ++i) {
    GroundingPass p;
    p.ts = ZTRY(read_time(rows[i], "ts"));
    p.workspace_id = ZTRY(rows[i].opt_text("workspace_id"));
    p.agent_id = ZTRY(rows[i].opt_text("agent_id"));
    // Pushed in the same iteration as the pass, so ids[i] belongs to passes[i]; the final loop
    // depends on that pairing.
    ids.push_back(uuid_list(ZTRY(rows[i].text("fact_ids"))));
    for (const auto& id : ids.back())
      if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    passes.push_back(std::move(p));
  }
  // With no ids to look up the node query is skipped, but the passes are still returned, with
  // empty fact lists.
  if (distinct.empty()) return passes;
  // Label, body, archived and superseded describe the node as it is now, not as it was when the
  // pass ran. A node is superseded once some SUPERSEDES edge points to it.
  auto facts = ZTRY(
      kg.pool().exec("SELECT n.id, n.kind, n.label, n.body, n.archived_at IS NOT NULL AS archived, "
                     "EXISTS (SELECT 1 FROM kg_edge e WHERE e.to_node_id = n.id AND e.edge_type = "
                     "'SUPERSEDES') AS superseded FROM kg_node n WHERE n.id = ANY($1::uuid[])",
                     {pg_array(distinct)}));
  std::map<std::string, GroundedFact> by_id;
  for (int i = 0; i < facts.size(); ++i) {
    GroundedFact f;
    f.id = ZTRY(facts[i].text("id"));
    f.kind = ZTRY(facts[i].text("kind"));
    f.label = ZTRY(facts[i].text("label"));
    f.body = ZTRY(facts[i].opt_text("body"));
    f.archived = ZTRY(facts[i].boolean("archived"));
    f.superseded = ZTRY(facts[i].boolean("superseded"));
    by_id.emplace(f.id, std::move(f));
  }
  // Walking the stored ids restores each pass's own order, which the node query does not promise.
  // Facts are copied because several passes may share one, and an id whose node no longer exists
  // is left out.
  for (size_t i = 0; i < passes.size(); ++i)
    for (const auto& id : ids[i])
      if (auto it = by_id.find(id); it != by_id.end()) passes[i].facts.push_back(it->second);
  return passes;
}

// Counts one recall per stored id, so a node listed in three passes gets 3. The workspace filter
// applies to the event, not to the node, and archived nodes are counted too. Equal counts are
// ordered by the latest recall.
Result<std::vector<RecallCount>> recall_counts(const KnowledgeGraph& kg,
                                               const std::optional<std::string>& workspace_id,
                                               Timestamp since, int64_t limit) {
  int64_t n = std::clamp<int64_t>(limit, 1, 200);
  // kGroundWindow already uses $1 and $2, so the limit has to be $3 and the arguments must keep
  // that order.
  static const std::string sql = std::string(
                                     "SELECT n.id, n.kind, n.label, count(*) AS recalls FROM "
                                     "(SELECT unnest(fact_ids) AS fact_id, ts FROM kg_event "
                                     "WHERE fact_ids IS NOT NULL AND ") +
                                 std::string(kGroundWindow) +
                                 ") f JOIN kg_node n ON n.id = f.fact_id "
                                 "GROUP BY n.id, n.kind, n.label "
                                 "ORDER BY recalls DESC, max(f.ts) DESC LIMIT $3";
  auto rows = ZTRY(kg.pool().exec(sql, {workspace_id, db_time(since), n}));
  std::vector<RecallCount> out;
  for (int i = 0; i < rows.size(); ++i) {
    out.push_back({ZTRY(rows[i].text("id")), ZTRY(rows[i].text("kind")),
                   ZTRY(rows[i].text("label")), ZTRY(rows[i].integer("recalls"))});
  }
  return out;
}

Result<RecallStats> recall_stats(const KnowledgeGraph& kg,
                                 const std::optional<std::string>& workspace_id, Timestamp since) {
  RecallStats s;
  // A null fact_ids means the list was not recorded, while an empty array means the pass ran and
  // found nothing. Passes holding {a,b}, {} and null give recorded 2, with_facts 1, injected 2 and
  // unrecorded 1, hence one silent pass. Without GROUP BY there is one row even when no event
  // matches, so p[0] exists.
  static const std::string passes_sql =
      "SELECT count(*) FILTER (WHERE fact_ids IS NOT NULL) AS recorded, "
      "count(*) FILTER (WHERE fact_ids IS NOT NULL AND cardinality(fact_ids) > 0) AS with_facts, "
      "coalesce(sum(cardinality(fact_ids)) FILTER (WHERE fact_ids IS NOT NULL), 0) AS injected, "
      "count(*) FILTER (WHERE fact_ids IS NULL) AS unrecorded FROM kg_event WHERE " +
      std::string(kGroundWindow);
  auto p = ZTRY(kg.pool().exec(passes_sql, {workspace_id, db_time(since)}));
  s.ground_passes = ZTRY(p[0].integer("recorded"));
  s.passes_with_facts = ZTRY(p[0].integer("with_facts"));
  s.silent_passes = s.ground_passes - s.passes_with_facts;
  s.facts_injected = ZTRY(p[0].integer("injected"));
  // Narrower than facts_injected: repeats count once, and only unarchived nodes of the knowledge
  // kinds that belong to the workspace qualify.
  static const std::string recalled_sql =
      "SELECT count(DISTINCT n.id) AS n FROM (SELECT unnest(fact_ids) AS fact_id FROM kg_event "
      "WHERE fact_ids IS NOT NULL AND " +
      std::string(kGroundWindow) +
      ") f JOIN kg_node n ON n.id = f.fact_id WHERE n.archived_at IS NULL "
      "AND n.kind = ANY($3::text[]) AND ($1::text IS NULL OR n.workspace_id = $1)";
  auto r = ZTRY(kg.pool().exec(recalled_sql, {workspace_id, db_time(since), kKnowledgeKinds}));
  s.facts_recalled = ZTRY(r[0].integer("n"));
  // The total ignores the time window, so the kinds are $2 here and not $3 as in the query above.
  auto t = ZTRY(kg.pool().exec(
      "SELECT count(*) AS n FROM kg_node WHERE archived_at IS NULL AND kind = ANY($2::text[]) "
      "AND ($1::text IS NULL OR workspace_id = $1)",
      {workspace_id, kKnowledgeKinds}));
  s.knowledge_total = ZTRY(t[0].integer("n"));
  auto u = ZTRY(p[0].integer("unrecorded"));
  s.passes_unrecorded = u;
  return s;
}

Result<InsightsSummary> insights_summary(const KnowledgeGraph& kg, Timestamp since) {
  InsightsSummary s;
  s.since = since;
  // No workspace is given, so the recall figures, like the other counts here, span all workspaces.
  s.recall = ZTRY(recall_stats(kg, std::nullopt, since));
  std::string from = db_time(since);
  auto ev = ZTRY(kg.pool().exec(
      "SELECT count(*) FILTER (WHERE kind = 'read') AS reads, "
      "count(*) FILTER (WHERE kind = 'write') AS writes FROM kg_event WHERE ts >= $1::timestamptz",
      {from}));
  s.reads = ZTRY(ev[0].integer("reads"));
  s.writes = ZTRY(ev[0].integer("writes"));
  auto oc = ZTRY(
      kg.pool().exec("SELECT count(*) AS n FROM kg_outcome WHERE ts >= $1::timestamptz", {from}));
  s.outcomes = ZTRY(oc[0].integer("n"));
  // Spend is the rise of used_minor within the window, taken per source and then added up.
  // Snapshots of 1200, 1350 and 1500 from one source add 300; a source with a single snapshot adds
  // 0.
  auto spend = ZTRY(kg.pool().exec(
      "SELECT max(used_minor) AS hi, min(used_minor) AS lo, coalesce(max(currency), 'USD') AS "
      "currency, coalesce(max(exponent), 2) AS exponent FROM kg_usage_snapshot "
      "WHERE ts >= $1::timestamptz GROUP BY source",
      {from}));
  for (int i = 0; i < spend.size(); ++i) {
    int64_t diff = ZTRY(spend[i].integer("hi")) - ZTRY(spend[i].integer("lo"));
    s.cost_minor += std::max<int64_t>(diff, 0);
    if (i == 0) {
      s.currency = ZTRY(spend[i].text("currency"));
      s.exponent = static_cast<int32_t>(ZTRY(spend[i].integer("exponent")));
    }
  }
  return s;
}

core::OrderedJson to_json(const RecallStats& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ground_passes"] = s.ground_passes;
  j["passes_with_facts"] = s.passes_with_facts;
  j["silent_passes"] = s.silent_passes;
  j["facts_injected"] = s.facts_injected;
  j["facts_recalled"] = s.facts_recalled;
  j["knowledge_total"] = s.knowledge_total;
  j["passes_unrecorded"] = s.passes_unrecorded;
  return j;
}

namespace {
// Keeps the key present with a JSON null when the value is unset, so readers can tell it from an
// empty string.
core::OrderedJson opt(const std::optional<std::string>& v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}
}  // namespace

core::OrderedJson to_json(const RecallReport& r) {
  core::OrderedJson j = core::OrderedJson::object();
  // Created before the loop so that a report without passes still carries an empty array; "facts"
  // and "top" are set up the same way.
  j["passes"] = core::OrderedJson::array();
  for (const auto& p : r.passes) {
    core::OrderedJson pj = core::OrderedJson::object();
    pj["ts"] = format_time(p.ts);
    pj["workspace_id"] = opt(p.workspace_id);
    pj["agent_id"] = opt(p.agent_id);
    pj["facts"] = core::OrderedJson::array();
    for (const auto& f : p.facts) {
      core::OrderedJson fj = core::OrderedJson::object();
      fj["id"] = f.id;
      fj["kind"] = f.kind;
      fj["label"] = f.label;
      fj["body"] = opt(f.body);
      fj["archived"] = f.archived;
      fj["superseded"] = f.superseded;
      pj["facts"].push_back(std::move(fj));
    }
    j["passes"].push_back(std::move(pj));
  }
  j["top"] = core::OrderedJson::array();
  for (const auto& t : r.top) {
    core::OrderedJson tj = core::OrderedJson::object();
    tj["id"] = t.id;
    tj["kind"] = t.kind;
    tj["label"] = t.label;
    tj["recalls"] = t.recalls;
    j["top"].push_back(std::move(tj));
  }
  j["stats"] = to_json(r.stats);
  return j;
}

core::OrderedJson to_json(const InsightsSummary& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["since"] = format_time(s.since);
  j["recall"] = to_json(s.recall);
  j["reads"] = s.reads;
  j["writes"] = s.writes;
  j["outcomes"] = s.outcomes;
  // Written as the stored integer without scaling; currency and exponent go beside it for the
  // reader to format the amount.
  j["cost_minor"] = s.cost_minor;
  j["currency"] = s.currency;
  j["exponent"] = s.exponent;
  return j;
}

}  // namespace zindo::kg
