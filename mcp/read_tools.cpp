/*
 * Turns what the graph store returns into the plain text an agent reads. The tools share one path:
 * arguments become checked values, ZTRY hands a bad argument or a store error straight back to the
 * caller, and what remains becomes text with a count. That count is the number of nodes, files or
 * candidates found, or, where a tool acts on one reference, 1 for a match and 0 for none. Nothing
 * is kept between calls, so the tools need no order among themselves.
 */
#include "mcp/read_tools.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/text.hpp"
#include "kg/compact.hpp"
#include "kg/context.hpp"

namespace zindo::mcp {

using core::Result;

namespace {

// Creator and ship stamp count too, so a node that has both shows at most five links.
constexpr size_t kMaxDetails = 7;

// Rounds down rather than towards zero, so a time before 1970 keeps its own day: 18:00 on
// 1969-12-31 gives "1969-12-31", not the day after.
std::string date_of(kg::Timestamp t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// What a link adds to a query line, or nothing for links not worth showing.
std::optional<std::string> link_detail(const kg::NodeLink& l) {
  // Direction decides what is shown: "about" and "in" appear only on the node the link leaves, so
  // a file is not listed with every note about it, while a supersedes link is worded differently
  // at each end.
  bool out = l.direction == kg::edge::kOut;
  if (l.edge_type == kg::edge::kAbout && out) return "about " + l.label;
  if (l.edge_type == kg::edge::kInRepo && out) return "in " + l.label;
  if (l.edge_type == kg::edge::kSupersedes)
    return (out ? "supersedes \"" : "SUPERSEDED by \"") + l.label + "\"";
  if (l.edge_type == kg::edge::kRelatesTo) return "relates to \"" + l.label + "\"";
  return std::nullopt;
}

// The text of `key` when present: its string, or the empty text for any other value.
std::optional<std::string> text_member(const kg::ArgValue& args, std::string_view key) {
  // A key with a value of another type still counts as present, which lets a caller tell "absent"
  // from "given but unusable".
  const kg::ArgValue* v = args.find(key);
  if (!v) return std::nullopt;
  const std::string* s = v->string();
  return s ? *s : std::string();
}

}  // namespace

// `links` is one flat list for all the nodes; each node picks out its own by id, in list order,
// and a link whose node is not in `nodes` is ignored. The result has one element per node in the
// order given, and an element may itself contain a line feed.
std::vector<std::string> query_reply_lines(const std::vector<kg::KgNode>& nodes,
                                           const std::vector<kg::NodeLink>& links) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    std::string line =
        fmt::format("[{}] {} — {} ({})", kg::kind_label(n), n.label, n.body.value_or(""), n.id);
    std::vector<std::string> details;
    if (n.created_by_agent && !n.created_by_agent->empty())
      details.push_back("by " + *n.created_by_agent);
    if (n.shipped_in && !n.shipped_in->empty()) details.push_back("shipped: " + *n.shipped_in);
    for (const auto& l : links) {
      if (l.node_id != n.id) continue;
      if (auto d = link_detail(l)) details.push_back(std::move(*d));
    }
    // Cuts from the end, so the creator and ship stamp survive: with both and nine links, the
    // first five links stay.
    if (details.size() > kMaxDetails) details.resize(kMaxDetails);
    if (!details.empty()) line += fmt::format("\n    ↳ {}", fmt::join(details, " · "));
    out.push_back(std::move(line));
  }
  return out;
}

Result<ToolReply> query_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::QueryReq::read(args));
  auto nodes = ZTRY(kg::query(kg, req));
  if (nodes.empty()) return ToolReply{"No matching nodes found.", 0};
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  // Without the links the lines only lose their details.
  auto links = kg::links_for(kg, ids);
  auto lines = query_reply_lines(nodes, links ? *links : std::vector<kg::NodeLink>{});
  return ToolReply{fmt::format("{}", fmt::join(lines, "\n")), static_cast<int32_t>(nodes.size())};
}

Result<ToolReply> about_file_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::AboutFileReq::read(args));
  auto files = ZTRY(kg::about_file(kg, req.file_path));
  if (files.empty())
    return ToolReply{fmt::format("Nothing recorded about \"{}\" yet.", req.file_path), 0};
  std::string text;
  for (const auto& f : files) {
    text += f.file.label + ":\n";
    bool any = false;
    for (const auto& nb : f.neighbors) {
      // A file's neighbours can be linked in other ways; only nodes that point at it with an
      // "about" link are records of it. A file with none of these gets the fallback line below.
      if (nb.edge_type != kg::edge::kAbout || nb.direction != kg::edge::kIn) continue;
      text += fmt::format("  - [{}] {} — {}\n", kg::kind_label(nb.node), nb.node.label,
                          nb.node.body.value_or(""));
      any = true;
    }
    if (!any) text += "  - known in the graph, but nothing recorded about it yet\n";
  }
  auto kept = core::trim_white_space(text);
  // The trimmed view points into `text`, so its offset plus its size is where the kept text ends.
  // Only trailing white space goes, such as the last line feed; white space at the front stays.
  text.resize(static_cast<size_t>(kept.data() - text.data()) + kept.size());
  return ToolReply{std::move(text), static_cast<int32_t>(files.size())};
}

Result<ToolReply> related_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::RelatedReq::read(args));
  auto nodes = ZTRY(kg::related(kg, req));
  if (nodes.empty()) return ToolReply{"No related nodes found.", 0};
  std::vector<std::string> lines;
  for (const auto& n : nodes)
    lines.push_back(fmt::format("[{}] {} ({})", kg::to_string(n.kind), n.label, n.id));
  return ToolReply{fmt::format("{}", fmt::join(lines, "\n")), static_cast<int32_t>(nodes.size())};
}

Result<ToolReply> forget_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::ForgetReq::read(args));
  auto label = ZTRY(kg::forget(kg, req.reference, req.reason));
  if (!label)
    return ToolReply{fmt::format("No live node matched \"{}\" — nothing forgotten. Try kg.query "
                                 "to find the exact label.",
                                 req.reference),
                     0};
  return ToolReply{fmt::format("Forgotten: \"{}\" — it will no longer surface.", *label), 1};
}

Result<ToolReply> compact_candidates_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  // The limit stays 3 when it is absent, not an integer, or above the int64 maximum. Both integer
  // alternatives have to be tried because the value may be held signed or unsigned. Its range is
  // not checked here: zero and negative numbers are passed on as given.
  int64_t limit = 3;
  if (const kg::ArgValue* v = args.find("limit")) {
    if (auto* i = std::get_if<int64_t>(&v->v)) limit = *i;
    if (auto* u = std::get_if<uint64_t>(&v->v);
        u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      limit = static_cast<int64_t>(*u);
  }
  std::optional<std::string> workspace;
  // A workspace that is not a string is treated as absent. One containing a NUL ends the call with
  // an error, since PostgreSQL text cannot hold that byte.
  if (const kg::ArgValue* v = args.find("workspace_id"); v && v->string()) {
    ZTRY(kg::args::refuse_nul(*v->string()));
    workspace = *v->string();
  }

  auto found = ZTRY(kg::compaction_candidates(kg, workspace, limit));
  if (found.empty())
    return ToolReply{
        "Nothing is due for compaction — no live knowledge is both old enough and "
        "long enough to be worth summarizing.",
        0};
  std::string text = fmt::format(
      "{} candidate{} for compaction. Summarize each and send it back with kg.compact (ref, "
      "summary); the original is kept.\n",
      found.size(), found.size() == 1 ? "" : "s");
  for (const auto& c : found)
    text += fmt::format("\n─── {} · {} · {} bytes · last edited {}\n{}\n", c.kind, c.label,
                        c.length, date_of(c.updated_at), c.body);
  return ToolReply{std::move(text), static_cast<int32_t>(found.size())};
}

Result<ToolReply> compact_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::CompactReq::read(args));
  auto done = ZTRY(kg::compact(kg, req.reference, req.summary));
  if (!done)
    return ToolReply{fmt::format("No live node matched \"{}\" — nothing compacted. Try kg.query "
                                 "to find the exact label.",
                                 req.reference),
                     0};
  // Widened to 64 bits before multiplying by 100, and guarded against dividing by zero. The
  // division drops the fraction: 4000 to 1000 bytes gives 300000 / 4000 = 75, and 3 to 1 gives 66.
  int64_t saved = done->old_bytes > 0
                      ? (int64_t{done->old_bytes} - done->new_bytes) * 100 / done->old_bytes
                      : 0;
  return ToolReply{fmt::format("Compacted \"{}\": {} → {} bytes ({}% smaller). The original is "
                               "kept — kg.restore puts it back.",
                               done->label, done->old_bytes, done->new_bytes, saved),
                   1};
}

Result<ToolReply> restore_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto reference = text_member(args, "ref");
  // The second spelling is tried only when "ref" is absent. A "ref" of 5 is present but not a
  // string, so it yields the empty text and "reference" is not looked at.
  if (!reference) reference = text_member(args, "reference");
  std::string ref = reference.value_or("");
  ZTRY(kg::args::refuse_nul(ref));
  auto label = ZTRY(kg::restore(kg, ref));
  if (!label)
    return ToolReply{
        fmt::format("Nothing to restore for \"{}\" — it has no compaction left to undo.", ref), 0};
  return ToolReply{fmt::format("Restored \"{}\" — the text a compaction replaced is back.", *label),
                   1};
}

}  // namespace zindo::mcp
