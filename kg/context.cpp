/*
 * Collects facts for a prompt in two passes and prints them as a bounded block. context_pack first
 * takes the nodes linked to files the prompt names, then adds knowledge nodes from full-text and
 * vector search, fused into one ranking. A shared set of ids keeps a node from appearing twice.
 * File facts stand first in the list, so they are the last to fall to the limits in
 * render_context_pack. The ids returned match the lines that were printed.
 */
#include "kg/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "kg/embed.hpp"
#include "kg/recall.hpp"
#include "kg/requests.hpp"
#include "kg/search.hpp"

namespace zindo::kg {

namespace {

constexpr size_t kPathTokens = 4;
constexpr size_t kNeighboursPerFile = 8;
constexpr size_t kPromptKeywords = 8;
constexpr int64_t kSearchLimit = 20;
constexpr size_t kSnippetChars = 140;

bool separator(std::string_view ch) {
  static constexpr std::string_view kMarks = "\"'`()[]{}<>,;";
  // The mark test is for single bytes; a longer UTF-8 character can separate only by being white
  // space.
  if (ch.size() == 1 && kMarks.find(ch[0]) != std::string_view::npos) return true;
  return core::trim_white_space(ch).empty();  // a Unicode white-space character
}

// At most five ASCII letters or digits after the last dot, with at least one letter: "a.cpp" and
// "x.mp3" pass, while "1.2", "end." and ".env" do not.
bool has_extension(std::string_view t) {
  auto dot = t.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = t.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return false;
  bool letter = false;
  for (unsigned char c : ext) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(c >= '0' && c <= '9')) return false;
    letter |= alpha;
  }
  return letter;
}

bool looks_like_path(std::string_view t) {
  if (t.size() < 3 || t.size() > 200) return false;
  if (t.size() >= 4 && t.starts_with("http")) return false;
  if (has_extension(t)) return true;
  return t.find('/') != std::string_view::npos && !t.starts_with("//");
}

// The first `n` characters of a UTF-8 text and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) core::utf8_next(text, pos);
  return {text.substr(0, pos), pos < text.size()};
}

}  // namespace

std::vector<std::string> extract_path_tokens(std::string_view text, size_t max) {
  std::vector<std::string> out;
  if (max == 0) return out;
  // Strips sentence punctuation from both ends before judging, so "src/a.cpp:" and "src/a.cpp?"
  // both become "src/a.cpp" and the second is dropped as a duplicate.
  auto take = [&](std::string_view piece) {
    while (!piece.empty() && std::string_view(":?!*").find(piece.front()) != std::string_view::npos)
      piece.remove_prefix(1);
    while (!piece.empty() && std::string_view(":?!*").find(piece.back()) != std::string_view::npos)
      piece.remove_suffix(1);
    if (!looks_like_path(piece)) return;
    if (std::find(out.begin(), out.end(), piece) != out.end()) return;
    out.emplace_back(piece);
  };
  size_t start = 0, pos = 0;
  while (pos < text.size() && out.size() < max) {
    size_t at = pos;
    core::utf8_next(text, pos);
    // The separator may be several bytes long, so the token ends where it began and the next one
    // starts after it.
    if (separator(text.substr(at, pos - at))) {
      take(text.substr(start, at - start));
      start = pos;
    }
  }
  // The loop takes a token on meeting a separator, so a path at the very end of the text is taken
  // here.
  if (out.size() < max && start < text.size()) take(text.substr(start));
  return out;
}

// Units are rounded down: 3599 seconds give "59m ago", 3600 give "1h ago", 86399 give "23h ago"
// and 86400 give "1d ago".
std::string age_text(int64_t seconds) {
  int64_t s = std::max<int64_t>(seconds, 0);
  int64_t m = s / 60;
  if (s <= 3599) return fmt::format("{}m ago", m);
  if (m <= 1439) return fmt::format("{}h ago", m / 60);
  return fmt::format("{}d ago", m / 1440);
}

std::string kind_label(const KgNode& node) {
  if (node.kind == NodeKind::Attempt && node.outcome && !node.outcome->empty())
    return "Attempt·" + *node.outcome;
  return std::string(to_string(node.kind));
}

std::string render_node_line(const KgNode& node, const std::optional<std::string>& file_label,
                             Timestamp now) {
  std::string line = fmt::format("- [{}] {}", kind_label(node), node.label);
  if (node.body && !node.body->empty()) {
    // Counting characters and not bytes keeps a multi-byte character from being split.
    auto [snippet, cut] = first_chars(*node.body, kSnippetChars);
    line += ": ";
    line += snippet;
    if (cut) line += "…";
  }
  std::vector<std::string> details;
  if (node.created_by_agent && !node.created_by_agent->empty())
    details.push_back("by " + *node.created_by_agent);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - node.updated_at).count();
  details.push_back(age_text(secs));
  if (node.shipped_in && !node.shipped_in->empty())
    details.push_back("shipped: " + *node.shipped_in);
  if (file_label) details.push_back("re " + *file_label);
  return fmt::format("{} ({})", line, fmt::join(details, ", "));
}

std::string render_node_line(const KgNode& node, const std::optional<std::string>& file_label) {
  return render_node_line(
      node, file_label,
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

RenderedPack render_context_pack(const std::vector<std::string>& lines) {
  RenderedPack out;
  if (lines.empty()) return out;
  out.text = kPackHeader;
  for (const auto& l : lines) {
    // Stopping at the first line that does not fit, not skipping it, keeps the printed lines a
    // prefix of the input, which context_pack relies on for the ids. Header and facts count
    // towards the budget; the closing note and footer are added after it. Of 12 short lines, 10
    // are printed and the note says "+2 more".
    if (out.lines == kPackMaxLines || out.text.size() + l.size() > kPackBudget) break;
    out.text += l;
    out.text += '\n';
    ++out.lines;
  }
  if (out.lines < lines.size())
    out.text +=
        fmt::format("(+{} more matched this prompt but did not fit — kg.query for the rest.)\n",
                    lines.size() - out.lines);
  out.text += kPackFooter;
  return out;
}

ContextPack context_pack(const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id,
                         std::string_view prompt) {
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> lines;

  for (const auto& token : extract_path_tokens(prompt, kPathTokens)) {
    auto files = about_file(kg, token);
    if (!files) continue;
    for (const auto& f : *files) {
      // The cap counts neighbours looked at, before the edge type and duplicates are checked, so
      // fewer facts may come out.
      size_t n = std::min(f.neighbors.size(), kNeighboursPerFile);
      for (size_t i = 0; i < n; ++i) {
        const auto& nb = f.neighbors[i];
        // The edge type must be tested first: the insert would otherwise mark a node reached by
        // another edge as seen and hide it from the search pass.
        if (nb.edge_type != edge::kAbout || !seen.insert(nb.node.id).second) continue;
        lines.emplace_back(nb.node.id, render_node_line(nb.node, f.file.label));
      }
    }
  }

  SearchFilter filter{std::nullopt, workspace_id, false};
  std::vector<RawNode> text_list;
  auto any = keywords_any(prompt, kPromptKeywords);
  if (!any.empty()) {
    if (auto r = query_fts(kg, filter, any, kSearchLimit)) text_list = std::move(*r);
  }
  std::vector<RawNode> vector_list;
  // While the model is not ready this gives nothing and does not wait, so the ranking rests on the
  // text matches alone.
  if (auto v = embed::try_embed(prompt)) {
    if (auto r = query_vector(kg, filter, *v, kSearchLimit)) vector_list = std::move(*r);
  }
  for (auto& raw : fuse_by_rrf(std::move(text_list), std::move(vector_list), kSearchLimit)) {
    if (!is_knowledge(node_kind_from_str(raw.kind)) || seen.contains(raw.id)) continue;
    seen.insert(raw.id);
    // The id is copied out first, because the next statement moves raw away.
    std::string id = raw.id;
    lines.emplace_back(std::move(id),
                       render_node_line(std::move(raw).into_kg_node(), std::nullopt));
  }

  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const auto& l : lines) texts.push_back(l.second);
  auto rendered = render_context_pack(texts);
  ContextPack pack{std::move(rendered.text), {}};
  for (size_t i = 0; i < rendered.lines; ++i) pack.fact_ids.push_back(lines[i].first);
  return pack;
}

}  // namespace zindo::kg
