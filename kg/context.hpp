// The context pack: a short block of prior team knowledge bearing on one prompt, printed for
// the agent before it works on it. Facts come from the files the prompt names and from
// full-text and vector recall on its words, rendered as at most 10 one-line facts inside an
// 1800-byte budget. Best effort throughout: a source that fails only contributes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kg/lib.hpp"
#include "kg/model.hpp"

namespace zindo::kg {

struct ContextPack {
  std::string text;                   // empty when no fact line was produced
  std::vector<std::string> fact_ids;  // the ids of the lines in `text`, in order
};

inline constexpr std::string_view kPackHeader =
    "zindo Graph — prior team knowledge relevant to this prompt:\n";
inline constexpr std::string_view kPackFooter =
    "(Shared agent memory — verify against the code. kg.query / kg.about_file for more; "
    "record new decisions and failed attempts as you work.)";
inline constexpr size_t kPackBudget = 1800;
inline constexpr size_t kPackMaxLines = 10;

ContextPack context_pack(const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id,
                         std::string_view prompt);

// Tokens of `text` that look like file paths (a short extension, or a '/'), distinct, in
// order of appearance, at most `max`.
std::vector<std::string> extract_path_tokens(std::string_view text, size_t max);

// "Attempt·failure" for an attempt with an outcome, else the kind's name.
std::string kind_label(const KgNode& node);

// "- [Kind] label: body… (by agent, 3h ago, shipped: x, re file)"; `now` is the age's clock.
std::string render_node_line(const KgNode& node, const std::optional<std::string>& file_label,
                             Timestamp now);
std::string render_node_line(const KgNode& node, const std::optional<std::string>& file_label);
// "59m ago", "1h ago", "1d ago" for the seconds since an update (negative counts as 0).
std::string age_text(int64_t seconds);

struct RenderedPack {
  std::string text;
  size_t lines = 0;  // how many of the given lines it holds
};
RenderedPack render_context_pack(const std::vector<std::string>& lines);

}  // namespace zindo::kg
