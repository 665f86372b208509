#include "kg/jsonl.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace zindo::kg {
namespace {

using args::Field;
using args::Type;
using core::fail;
using core::Result;

constexpr const char* kTarget = "zindo_kg";
constexpr int64_t kPage = 500;

// One compact JSON object, built key by key; callers add keys in ascending byte order.
class Line {
 public:
  explicit Line(std::string_view type) : type_(type) { s_.reserve(512); }

  void text(std::string_view k, std::string_view v) {
    key(k);
    quoted(v);
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) return text(k, *v);
    key(k);
    s_ += "null";
  }
  void time(std::string_view k, Timestamp t) { text(k, format_time(t)); }
  void opt_time(std::string_view k, const std::optional<Timestamp>& t) {
    opt_text(k, t ? std::optional<std::string>(format_time(*t)) : std::nullopt);
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    s_ += std::to_string(v);
  }
  void opt_integer(std::string_view k, const std::optional<int32_t>& v) {
    key(k);
    s_ += v ? std::to_string(*v) : "null";
  }
  // Adds "type" at its place in key order; every record's other keys sort around it.
  void type() { text("type", type_); }
  std::string done() {
    s_ += "}\n";
    return std::move(s_);
  }

 private:
  void key(std::string_view k) {
    s_ += s_.empty() ? "{\"" : ",\"";
    s_ += k;
    s_ += "\":";
  }
  void quoted(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    s_ += '"';
    for (char ch : v) {
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          s_ += "\\\"";
          break;
        case '\\':
          s_ += "\\\\";
          break;
        case '\b':
          s_ += "\\b";
          break;
        case '\f':
          s_ += "\\f";
          break;
        case '\n':
          s_ += "\\n";
          break;
        case '\r':
          s_ += "\\r";
          break;
        case '\t':
          s_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            s_ += "\\u00";
            s_ += kHex[c >> 4];
            s_ += kHex[c & 15];
          } else {
            s_ += ch;
          }
      }
    }
    s_ += '"';
  }

  std::string_view type_;
  std::string s_;
};

Result<int32_t> read_i32(const pg::Row& row, std::string_view column) {
  int64_t v = ZTRY(row.integer(column));
  if (v < INT32_MIN || v > INT32_MAX)
    return fail("error occurred while decoding column \"" + std::string(column) +
                "\": out of range");
  return static_cast<int32_t>(v);
}

Result<std::optional<int32_t>> read_opt_i32(const pg::Row& row, std::string_view column) {
  if (!ZTRY(row.get(column))) return std::optional<int32_t>{};
  return std::optional<int32_t>{ZTRY(read_i32(row, column))};
}

std::optional<int32_t> take_opt_i32(const args::Value& v) {
  auto i = args::take_opt_int(v);
  return i ? std::optional<int32_t>(static_cast<int32_t>(*i)) : std::nullopt;
}

pg::Param time_param(Timestamp t) {
  return pg::Param(format_time(t));
}
pg::Param opt_time_param(const std::optional<Timestamp>& t) {
  return t ? time_param(*t) : pg::Param(nullptr);
}
pg::Param opt_int_param(const std::optional<int32_t>& v) {
  return v ? pg::Param(int64_t{*v}) : pg::Param(nullptr);
}

// Reads one kind of record in keyset pages and writes a line per row.
template <class Record>
Result<uint64_t> export_table(pg::Connection& conn, const char* sql, ByteSink& sink) {
  std::optional<std::string> cursor;
  uint64_t count = 0;
  for (;;) {
    auto rows = ZTRY(conn.exec(sql, {cursor, kPage}));
    if (rows.size() == 0) return count;
    for (int i = 0; i < rows.size(); ++i) {
      auto record = ZTRY(Record::from_row(rows[i]));
      ZTRY(sink.write(record.to_line()));
      ++count;
    }
    cursor = ZTRY(rows[rows.size() - 1].text("id"));
  }
}

std::vector<pg::Param> bind(const ExportNode& n) {
  return {n.id,
          n.kind,
          n.label,
          n.body,
          n.workspace_id,
          n.created_by_agent,
          time_param(n.created_at),
          time_param(n.updated_at),
          opt_time_param(n.archived_at),
          n.outcome,
          n.shipped_in,
          n.org_id,
          n.team_id,
          n.anchor_key,
          int64_t{n.compaction_level},
          opt_time_param(n.compacted_at),
          opt_int_param(n.original_bytes)};
}

std::vector<pg::Param> bind(const ExportSnapshot& s) {
  return {s.id, s.node_id, int64_t{s.compaction_level}, s.label, s.body, time_param(s.created_at)};
}

std::vector<pg::Param> bind(const ExportEdge& e) {
  return {e.id, e.from_node_id, e.to_node_id, e.edge_type, time_param(e.created_at)};
}

// The import's connection: one for the whole run, taken again from the pool when it breaks.
// Each insert is its own transaction and an unnamed statement, so the import also runs
// through a transaction pooler, where a named statement could end up on another client's
// server connection.
class ImportConn {
 public:
  explicit ImportConn(const KnowledgeGraph& kg) : kg_(kg) {}
  Result<pg::Rows> run(const char* sql, const std::vector<pg::Param>& params) {
    if (lease_ && (*lease_)->broken()) lease_.reset();
    if (!lease_) lease_.emplace(ZTRY(kg_.pool().acquire()));
    return (*lease_)->exec(sql, params);
  }

 private:
  const KnowledgeGraph& kg_;
  std::optional<pg::Lease> lease_;
};

// Reads and inserts one record; `inserted` is the counter of its kind.
template <class Record>
void import_record(ImportConn& conn, const ArgValue& value, const char* what, const char* sql,
                   uint64_t& inserted, ImportStats& stats) {
  auto skip = [&](const std::string& why) {
    core::log::warn(kTarget, std::string("skipped ") + what + " on import: " + why);
    ++stats.skipped;
  };
  auto record = Record::read(value);
  if (!record) return skip(record.error().message);
  auto rows = conn.run(sql, bind(*record));
  if (!rows) return skip(rows.error().message);
  if (rows->affected() > 0) {
    ++inserted;
  } else {
    ++stats.already_present;
  }
}

constexpr const char* kNodePage =
    "SELECT id, kind, label, body, workspace_id, created_by_agent, created_at, updated_at, "
    "archived_at, outcome, shipped_in, org_id, team_id, anchor_key, compaction_level, "
    "compacted_at, original_bytes FROM kg_node WHERE ($1::uuid IS NULL OR id > $1) "
    "ORDER BY id LIMIT $2";
constexpr const char* kSnapshotPage =
    "SELECT id, node_id, compaction_level, label, body, created_at FROM kg_node_snapshot "
    "WHERE ($1::uuid IS NULL OR id > $1) ORDER BY id LIMIT $2";
constexpr const char* kEdgePage =
    "SELECT id, from_node_id, to_node_id, edge_type, created_at FROM kg_edge "
    "WHERE ($1::uuid IS NULL OR id > $1) ORDER BY id LIMIT $2";

constexpr const char* kInsertNode =
    "INSERT INTO kg_node (id, kind, label, body, workspace_id, created_by_agent, created_at, "
    "updated_at, archived_at, outcome, shipped_in, org_id, team_id, anchor_key, "
    "compaction_level, compacted_at, original_bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16, $17) ON CONFLICT (id) DO NOTHING";
constexpr const char* kInsertSnapshot =
    "INSERT INTO kg_node_snapshot (id, node_id, compaction_level, label, body, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (id) DO NOTHING";
constexpr const char* kInsertEdge =
    "INSERT INTO kg_edge (id, from_node_id, to_node_id, edge_type, created_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";

}  // namespace

// ---- records ----

Result<ExportNode> ExportNode::read(const ArgValue& a) {
  static constexpr Field f[] = {{"id", Type::Uuid},
                                {"kind", Type::Text},
                                {"label", Type::Text},
                                {"body", Type::OptText},
                                {"workspace_id", Type::OptText},
                                {"created_by_agent", Type::OptText},
                                {"created_at", Type::Time},
                                {"updated_at", Type::Time},
                                {"archived_at", Type::OptTime},
                                {"outcome", Type::OptText},
                                {"shipped_in", Type::OptText},
                                {"org_id", Type::OptText},
                                {"team_id", Type::OptText},
                                {"anchor_key", Type::OptText},
                                {"compaction_level", Type::I32},
                                {"compacted_at", Type::OptTime},
                                {"original_bytes", Type::OptI32}};
  auto v = ZTRY(args::read(a, "ExportNode", f));
  using namespace args;
  ExportNode n{RawNode{take_text(v[0]), take_text(v[1]), take_text(v[2]), take_opt_text(v[3]),
                       take_opt_text(v[4]), take_opt_text(v[5]), std::get<Timestamp>(v[6]),
                       std::get<Timestamp>(v[7]), take_opt_time(v[8]), take_opt_text(v[9]),
                       take_opt_text(v[10])}};
  n.org_id = take_opt_text(v[11]);
  n.team_id = take_opt_text(v[12]);
  n.anchor_key = take_opt_text(v[13]);
  n.compaction_level = static_cast<int32_t>(std::get<int64_t>(v[14]));
  n.compacted_at = take_opt_time(v[15]);
  n.original_bytes = take_opt_i32(v[16]);
  return n;
}

Result<ExportNode> ExportNode::from_row(const pg::Row& r) {
  ExportNode n{ZTRY(RawNode::from_row(r))};
  n.org_id = ZTRY(r.opt_text("org_id"));
  n.team_id = ZTRY(r.opt_text("team_id"));
  n.anchor_key = ZTRY(r.opt_text("anchor_key"));
  n.compaction_level = ZTRY(read_i32(r, "compaction_level"));
  n.compacted_at = ZTRY(read_opt_time(r, "compacted_at"));
  n.original_bytes = ZTRY(read_opt_i32(r, "original_bytes"));
  return n;
}

std::string ExportNode::to_line() const {
  Line l("node");
  l.opt_text("anchor_key", anchor_key);
  l.opt_time("archived_at", archived_at);
  l.opt_text("body", body);
  l.opt_time("compacted_at", compacted_at);
  l.integer("compaction_level", compaction_level);
  l.time("created_at", created_at);
  l.opt_text("created_by_agent", created_by_agent);
  l.text("id", id);
  l.text("kind", kind);
  l.text("label", label);
  l.opt_text("org_id", org_id);
  l.opt_integer("original_bytes", original_bytes);
  l.opt_text("outcome", outcome);
  l.opt_text("shipped_in", shipped_in);
  l.opt_text("team_id", team_id);
  l.type();
  l.time("updated_at", updated_at);
  l.opt_text("workspace_id", workspace_id);
  return l.done();
}

Result<ExportSnapshot> ExportSnapshot::read(const ArgValue& a) {
  static constexpr Field f[] = {
      {"id", Type::Uuid},    {"node_id", Type::Uuid}, {"compaction_level", Type::I32},
      {"label", Type::Text}, {"body", Type::OptText}, {"created_at", Type::Time}};
  auto v = ZTRY(args::read(a, "ExportSnapshot", f));
  return ExportSnapshot{args::take_text(v[0]),
                        args::take_text(v[1]),
                        static_cast<int32_t>(std::get<int64_t>(v[2])),
                        args::take_text(v[3]),
                        args::take_opt_text(v[4]),
                        std::get<Timestamp>(v[5])};
}

Result<ExportSnapshot> ExportSnapshot::from_row(const pg::Row& r) {
  ExportSnapshot s;
  s.id = ZTRY(r.text("id"));
  s.node_id = ZTRY(r.text("node_id"));
  s.compaction_level = ZTRY(read_i32(r, "compaction_level"));
  s.label = ZTRY(r.text("label"));
  s.body = ZTRY(r.opt_text("body"));
  s.created_at = ZTRY(read_time(r, "created_at"));
  return s;
}

std::string ExportSnapshot::to_line() const {
  Line l("snapshot");
  l.opt_text("body", body);
  l.integer("compaction_level", compaction_level);
  l.time("created_at", created_at);
  l.text("id", id);
  l.text("label", label);
  l.text("node_id", node_id);
  l.type();
  return l.done();
}

Result<ExportEdge> ExportEdge::read(const ArgValue& a) {
  static constexpr Field f[] = {{"id", Type::Uuid},
                                {"from_node_id", Type::Uuid},
                                {"to_node_id", Type::Uuid},
                                {"edge_type", Type::Text},
                                {"created_at", Type::Time}};
  auto v = ZTRY(args::read(a, "ExportEdge", f));
  return ExportEdge{args::take_text(v[0]), args::take_text(v[1]), args::take_text(v[2]),
                    args::take_text(v[3]), std::get<Timestamp>(v[4])};
}

Result<ExportEdge> ExportEdge::from_row(const pg::Row& r) {
  ExportEdge e;
  e.id = ZTRY(r.text("id"));
  e.from_node_id = ZTRY(r.text("from_node_id"));
  e.to_node_id = ZTRY(r.text("to_node_id"));
  e.edge_type = ZTRY(r.text("edge_type"));
  e.created_at = ZTRY(read_time(r, "created_at"));
  return e;
}

std::string ExportEdge::to_line() const {
  Line l("edge");
  l.time("created_at", created_at);
  l.text("edge_type", edge_type);
  l.text("from_node_id", from_node_id);
  l.text("id", id);
  l.text("to_node_id", to_node_id);
  l.type();
  return l.done();
}

// ---- sinks and readers ----

Result<void> FdSink::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) ZTRY(flush());
  if (bytes.size() >= capacity_) {
    buffer_.assign(bytes);
    return flush();
  }
  buffer_.append(bytes);
  return {};
}

Result<void> FdSink::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer_.clear();
      return fail(n < 0 ? std::strerror(errno) : "failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    auto nl = buffer_.find('\n', pos_);
    if (nl != std::string::npos || (eof_ && pos_ < buffer_.size())) {
      size_t end = nl == std::string::npos ? buffer_.size() : nl;
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = nl == std::string::npos ? buffer_.size() : nl + 1;
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!core::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>{};
    buffer_.erase(0, pos_);
    pos_ = 0;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
}

// ---- export and import ----

Result<ExportCounts> export_jsonl(const KnowledgeGraph& kg, ByteSink& sink) {
  auto conn = ZTRY(kg.pool().acquire());
  ZTRY(conn->exec("BEGIN"));
  ZTRY(conn->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  ZTRY(sink.write("{\"exported_at\":\"" + format_time(now, false) + "\",\"format\":\"" +
                  std::string(kExportFormat) + "\",\"type\":\"meta\",\"version\":1}\n"));
  ExportCounts counts;
  counts.nodes = ZTRY(export_table<ExportNode>(*conn, kNodePage, sink));
  counts.snapshots = ZTRY(export_table<ExportSnapshot>(*conn, kSnapshotPage, sink));
  counts.edges = ZTRY(export_table<ExportEdge>(*conn, kEdgePage, sink));
  ZTRY(conn->exec("COMMIT"));
  ZTRY(sink.flush());
  return counts;
}

namespace {
void node_into(ImportConn& c, const ArgValue& value, ImportStats& stats) {
  import_record<ExportNode>(c, value, "a node", kInsertNode, stats.nodes, stats);
}
void snapshot_into(ImportConn& c, const ArgValue& value, ImportStats& stats) {
  import_record<ExportSnapshot>(c, value, "a snapshot", kInsertSnapshot, stats.snapshots, stats);
}
void edge_into(ImportConn& c, const ArgValue& value, ImportStats& stats) {
  import_record<ExportEdge>(c, value, "an edge", kInsertEdge, stats.edges, stats);
}
}  // namespace

void import_node(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats) {
  ImportConn c(kg);
  node_into(c, value, stats);
}

void import_snapshot(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats) {
  ImportConn c(kg);
  snapshot_into(c, value, stats);
}

void import_edge(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats) {
  ImportConn c(kg);
  edge_into(c, value, stats);
}

Result<ImportStats> import_jsonl(const KnowledgeGraph& kg, LineReader& lines) {
  ImportStats stats;
  ImportConn conn(kg);
  // Snapshots and edges are kept as their line text until the end: smaller than a parsed
  // value, and parsed again only once.
  std::vector<std::string> snapshots, edges;
  for (;;) {
    auto line = ZTRY(lines.next());
    if (!line) break;
    if (core::trim_white_space(*line).empty()) continue;
    auto value = ArgValue::parse(*line);
    if (!value) {
      ++stats.skipped;
      continue;
    }
    const ArgValue* type = value->find("type");
    const std::string* t = type ? type->string() : nullptr;
    if (t && *t == "meta") continue;
    if (t && *t == "node") {
      node_into(conn, *value, stats);
    } else if (t && *t == "snapshot") {
      snapshots.push_back(std::move(*line));
    } else if (t && *t == "edge") {
      edges.push_back(std::move(*line));
    } else {
      ++stats.skipped;
    }
  }
  for (const auto& s : snapshots) snapshot_into(conn, *ArgValue::parse(s), stats);
  for (const auto& e : edges) edge_into(conn, *ArgValue::parse(e), stats);
  return stats;
}

}  // namespace zindo::kg
