// Ageing of knowledge: forgetting archives a node (hidden from every search, brief and
// pack) with the reason appended to its body; compaction swaps a long, old body for a much
// shorter summary, keeping the replaced text in a snapshot that restore brings back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/time.hpp"

namespace zindo::kg {

struct CompactionCandidate {
  std::string id;
  std::string kind;
  std::string label;
  std::string body;
  int32_t length = 0;  // characters, as PostgreSQL's length() counts them
  Timestamp updated_at;
};

struct CompactionResult {
  std::string label;
  int32_t level = 0;  // the level after compaction
  int32_t old_bytes = 0;
  int32_t new_bytes = 0;
};

inline constexpr int32_t kCandidateMinChars = 800;
inline constexpr int32_t kCandidateMinAgeDays = 30;

// The label of the node archived; none when no live knowledge node matched.
core::Result<std::optional<std::string>> forget(const KnowledgeGraph& kg,
                                                std::string_view reference,
                                                const std::optional<std::string>& reason);

// Live, unsuperseded knowledge of level 0 with a body of at least 800 characters, untouched
// for 30 days, longest first; `limit` is bounded to 1..50. With a workspace, only nodes of
// that workspace and of "global".
core::Result<std::vector<CompactionCandidate>> compaction_candidates(
    const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id, int64_t limit);

// Replaces a live level-0 node's body with the trimmed summary (at most three quarters of
// the old body's bytes), keeping the old label and body in a snapshot. None when no live
// node matched; the refusals are errors.
core::Result<std::optional<CompactionResult>> compact(const KnowledgeGraph& kg,
                                                      std::string_view reference,
                                                      std::string_view summary);

// Puts the newest snapshot's label and body back; its label, or none when nothing matched
// or nothing is left to undo.
core::Result<std::optional<std::string>> restore(const KnowledgeGraph& kg,
                                                 std::string_view reference);

}  // namespace zindo::kg
