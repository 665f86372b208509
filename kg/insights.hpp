// How the graph is being used: the latest grounding passes with the facts each injected, the
// facts injected most often in a window, grounding statistics, and a window's summary of
// reads, writes, shipped outcomes and account spend. Counting happens in the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/time.hpp"

namespace zindo::kg {

struct GroundedFact {
  std::string id;
  std::string kind;  // as stored
  std::string label;
  std::optional<std::string> body;
  bool archived = false;
  bool superseded = false;
};

struct GroundingPass {
  Timestamp ts;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::vector<GroundedFact> facts;
};

struct RecallCount {
  std::string id;
  std::string kind;
  std::string label;
  int64_t recalls = 0;
};

struct RecallStats {
  int64_t ground_passes = 0;
  int64_t passes_with_facts = 0;
  int64_t silent_passes = 0;
  int64_t facts_injected = 0;
  int64_t facts_recalled = 0;
  int64_t knowledge_total = 0;
  int64_t passes_unrecorded = 0;
};

struct RecallReport {
  std::vector<GroundingPass> passes;
  std::vector<RecallCount> top;
  RecallStats stats;
};

struct InsightsSummary {
  Timestamp since;
  RecallStats recall;
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t outcomes = 0;
  int64_t cost_minor = 0;
  std::string currency = "USD";
  int32_t exponent = 2;
};

// Days clamped to 1..3650, counted back from now.
Timestamp window_start(int64_t days);

// The newest grounding passes with recorded fact ids (limit clamped to 1..200), whatever
// their age.
core::Result<std::vector<GroundingPass>> recent_groundings(
    const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id, int64_t limit);
core::Result<std::vector<RecallCount>> recall_counts(const KnowledgeGraph& kg,
                                                     const std::optional<std::string>& workspace_id,
                                                     Timestamp since, int64_t limit);
core::Result<RecallStats> recall_stats(const KnowledgeGraph& kg,
                                       const std::optional<std::string>& workspace_id,
                                       Timestamp since);
core::Result<InsightsSummary> insights_summary(const KnowledgeGraph& kg, Timestamp since);

core::OrderedJson to_json(const RecallStats& s);
core::OrderedJson to_json(const RecallReport& r);
core::OrderedJson to_json(const InsightsSummary& s);

}  // namespace zindo::kg
