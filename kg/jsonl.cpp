/*
 * Turns graph rows into JSON lines and JSON lines back into rows, driven by one column list per
 * record kind. On export, pages of rows become records, each record becomes a key-sorted line, and
 * a sink buffers the lines for a file descriptor. On import, a reader yields lines, each is parsed
 * and dispatched on its "type", and the record is bound to an insert that leaves existing rows
 * alone. An export stops at its first error, while an import counts a bad record and goes on. The
 * column lists, the selects and the inserts have to change together.
 */
#include "kg/jsonl.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <variant>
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
  // Only a view of the type name is kept, so the caller's string must outlive the Line;
  // record_line is given literals.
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
  // Closes the object and moves the text out, so a Line is finished after this call.
  std::string done() {
    s_ += "}\n";
    return std::move(s_);
  }

 private:
  // The first key opens the object and later ones add a comma, decided by whether the text is
  // still empty. Keys are written without escaping, so they must not hold quotes, backslashes or
  // control characters.
  void key(std::string_view k) {
    s_ += s_.empty() ? "{\"" : ",\"";
    s_ += k;
    s_ += "\":";
  }
  void quoted(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    s_ += '"';
    for (char ch : v) {
      // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
      // characters below and index kHex out of range. As unsigned they reach the last branch, so
      // UTF-8 sequences are copied unchanged.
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
  // Checked while still 64 bits wide, because the cast below would otherwise change a value that
  // does not fit.
  if (v < INT32_MIN || v > INT32_MAX)
    return fail("error occurred while decoding column \"" + std::string(column) +
                "\": out of range");
  return static_cast<int32_t>(v);
}

Result<std::optional<int32_t>> read_opt_i32(const pg::Row& row, std::string_view column) {
  // The null test comes first, so read_i32 is asked only for a column that holds a value.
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

// One field of an export record: its key (the same in the JSON line and the table's column),
// how it is read, and where it lives. Each record lists its fields once, in column order;
// readers and writers of both the JSON line and the row go through that list.
template <class R>
struct Column {
  std::string_view key;
  // Has to agree with the member beside it: it decides what args::read produces, while the
  // member's C++ type decides how read_record takes the value out. An entry pairing Time with a
  // string member would compile and then fail on import.
  Type type;
  // The alternative held here selects the branch in each visitor below. Fields inherited from
  // RawNode fit as well, since a pointer to a base member converts to a pointer to a member of the
  // derived record.
  std::variant<std::string R::*, std::optional<std::string> R::*, Timestamp R::*,
               std::optional<Timestamp> R::*, int32_t R::*, std::optional<int32_t> R::*>
      member;
};

template <class R, size_t N>
Result<R> read_record(const ArgValue& a, std::string_view name, const Column<R> (&columns)[N]) {
  std::array<Field, N> fields;
  // Built in the same order as the columns, which is what lets v[i] be stored through columns[i]
  // below.
  for (size_t i = 0; i < N; ++i) fields[i] = Field{columns[i].key, columns[i].type};
  auto v = ZTRY(args::read(a, name, fields));
  R record{};
  for (size_t i = 0; i < N; ++i) {
    std::visit(
        [&](auto member) {
          auto& field = record.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = args::take_text(v[i]);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            field = args::take_opt_text(v[i]);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            field = std::get<Timestamp>(v[i]);
          } else if constexpr (std::is_same_v<T, std::optional<Timestamp>>) {
            field = args::take_opt_time(v[i]);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            field = static_cast<int32_t>(std::get<int64_t>(v[i]));
          } else {
            // Only std::optional<int32_t> is left of the six alternatives; a new alternative in
            // Column needs its own branch here and in the other visitors.
            field = take_opt_i32(v[i]);
          }
        },
        columns[i].member);
  }
  return record;
}

// Fetches values by column name, so the select may order its columns freely but must return every
// key in the list.
template <class R, size_t N>
Result<R> record_from_row(const pg::Row& row, const Column<R> (&columns)[N]) {
  R record{};
  for (const auto& c : columns) {
    // A ZTRY inside the lambda can leave only the lambda. The failure therefore comes out as this
    // result, and the ZTRY after the visit passes it on to the caller.
    Result<void> done = std::visit(
        [&](auto member) -> Result<void> {
          auto& field = record.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = ZTRY(row.text(c.key));
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            field = ZTRY(row.opt_text(c.key));
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            field = ZTRY(read_time(row, c.key));
          } else if constexpr (std::is_same_v<T, std::optional<Timestamp>>) {
            field = ZTRY(read_opt_time(row, c.key));
          } else if constexpr (std::is_same_v<T, int32_t>) {
            field = ZTRY(read_i32(row, c.key));
          } else {
            field = ZTRY(read_opt_i32(row, c.key));
          }
          return {};
        },
        c.member);
    ZTRY(std::move(done));
  }
  return record;
}

// The compact line: keys in ascending byte order, "type" among them.
template <class R, size_t N>
std::string record_line(const R& record, std::string_view type, const Column<R> (&columns)[N]) {
  // Pointers are sorted rather than the columns, because the list itself must stay in insert order
  // for record_params.
  std::array<const Column<R>*, N> sorted;
  for (size_t i = 0; i < N; ++i) sorted[i] = &columns[i];
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  Line l(type);
  bool typed = false;
  for (const Column<R>* c : sorted) {
    // Places "type" before the first key that sorts after it. In a node that is between "team_id"
    // and "updated_at".
    if (!typed && c->key > "type") {
      l.type();
      typed = true;
    }
    std::visit(
        [&](auto member) {
          const auto& field = record.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            l.text(c->key, field);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            l.opt_text(c->key, field);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            l.time(c->key, field);
          } else if constexpr (std::is_same_v<T, std::optional<Timestamp>>) {
            l.opt_time(c->key, field);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            l.integer(c->key, field);
          } else {
            l.opt_integer(c->key, field);
          }
        },
        c->member);
  }
  // Snapshot and edge keys all sort before "type" ("node_id" and "to_node_id" are their last
  // ones), so the loop ends without having written it.
  if (!typed) l.type();
  return l.done();
}

// The insert's parameters, in column order.
template <class R, size_t N>
std::vector<pg::Param> record_params(const R& record, const Column<R> (&columns)[N]) {
  // The position in this vector is the placeholder number: compaction_level is the fifteenth node
  // column and so fills $15. Reordering a column list without its insert would put values into the
  // wrong columns.
  std::vector<pg::Param> params;
  params.reserve(N);
  for (const auto& c : columns) {
    std::visit(
        [&](auto member) {
          const auto& field = record.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, Timestamp>) {
            params.push_back(time_param(field));
          } else if constexpr (std::is_same_v<T, std::optional<Timestamp>>) {
            params.push_back(opt_time_param(field));
          } else if constexpr (std::is_same_v<T, int32_t>) {
            params.push_back(pg::Param(int64_t{field}));
          } else if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
            params.push_back(opt_int_param(field));
          } else {
            // Takes both plain and optional strings.
            params.push_back(pg::Param(field));
          }
        },
        c.member);
  }
  return params;
}

// The fields of each record, in the column order of the insert statements below.
constexpr Column<ExportNode> kNodeColumns[] = {
    {"id", Type::Uuid, &ExportNode::id},
    {"kind", Type::Text, &ExportNode::kind},
    {"label", Type::Text, &ExportNode::label},
    {"body", Type::OptText, &ExportNode::body},
    {"workspace_id", Type::OptText, &ExportNode::workspace_id},
    {"created_by_agent", Type::OptText, &ExportNode::created_by_agent},
    {"created_at", Type::Time, &ExportNode::created_at},
    {"updated_at", Type::Time, &ExportNode::updated_at},
    {"archived_at", Type::OptTime, &ExportNode::archived_at},
    {"outcome", Type::OptText, &ExportNode::outcome},
    {"shipped_in", Type::OptText, &ExportNode::shipped_in},
    {"org_id", Type::OptText, &ExportNode::org_id},
    {"team_id", Type::OptText, &ExportNode::team_id},
    {"anchor_key", Type::OptText, &ExportNode::anchor_key},
    {"compaction_level", Type::I32, &ExportNode::compaction_level},
    {"compacted_at", Type::OptTime, &ExportNode::compacted_at},
    {"original_bytes", Type::OptI32, &ExportNode::original_bytes}};
constexpr Column<ExportSnapshot> kSnapshotColumns[] = {
    {"id", Type::Uuid, &ExportSnapshot::id},
    {"node_id", Type::Uuid, &ExportSnapshot::node_id},
    {"compaction_level", Type::I32, &ExportSnapshot::compaction_level},
    {"label", Type::Text, &ExportSnapshot::label},
    {"body", Type::OptText, &ExportSnapshot::body},
    {"created_at", Type::Time, &ExportSnapshot::created_at}};
constexpr Column<ExportEdge> kEdgeColumns[] = {
    {"id", Type::Uuid, &ExportEdge::id},
    {"from_node_id", Type::Uuid, &ExportEdge::from_node_id},
    {"to_node_id", Type::Uuid, &ExportEdge::to_node_id},
    {"edge_type", Type::Text, &ExportEdge::edge_type},
    {"created_at", Type::Time, &ExportEdge::created_at}};

// The three overloads let import_record bind any record kind without naming its column list.
std::vector<pg::Param> bind(const ExportNode& n) {
  return record_params(n, kNodeColumns);
}
std::vector<pg::Param> bind(const ExportSnapshot& s) {
  return record_params(s, kSnapshotColumns);
}
std::vector<pg::Param> bind(const ExportEdge& e) {
  return record_params(e, kEdgeColumns);
}

// Reads one kind of record in keyset pages and writes a line per row.
template <class Record>
Result<uint64_t> export_table(pg::Connection& conn, const char* sql, ByteSink& sink) {
  // Empty for the first page, which makes the "$1::uuid IS NULL" test true and starts at the
  // lowest id.
  std::optional<std::string> cursor;
  uint64_t count = 0;
  for (;;) {
    auto rows = ZTRY(conn.exec(sql, {cursor, kPage}));
    // Only an empty page ends the loop, so 1200 rows take four queries returning 500, 500, 200 and
    // 0 rows. The test also guarantees that a last row exists when the cursor is taken below.
    if (rows.size() == 0) return count;
    for (int i = 0; i < rows.size(); ++i) {
      auto record = ZTRY(Record::from_row(rows[i]));
      ZTRY(sink.write(record.to_line()));
      ++count;
    }
    // Rows arrive in id order, so the last id is the highest one seen, and the strict "id > $1"
    // resumes just after it without repeating a row.
    cursor = ZTRY(rows[rows.size() - 1].text("id"));
  }
}

// The import's connection: one for the whole run, taken again from the pool when it breaks.
// Each insert is its own transaction and an unnamed statement, so the import also runs
// through a transaction pooler, where a named statement could end up on another client's
// server connection.
class ImportConn {
 public:
  explicit ImportConn(const KnowledgeGraph& kg) : kg_(kg) {}
  Result<pg::Rows> run(const char* sql, const std::vector<pg::Param>& params) {
    // A break is noticed on the next call, not repaired in the current one: the insert that hit it
    // returns its error and is not repeated. If acquiring fails, the lease stays empty and the
    // next record tries the pool again.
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
  // Every failure of a record ends here, whether it came from reading its fields, getting a
  // connection or running the insert, so the caller can carry on with the next one.
  auto skip = [&](const std::string& why) {
    core::log::warn(kTarget, std::string("skipped ") + what + " on import: " + why);
    ++stats.skipped;
  };
  auto record = Record::read(value);
  if (!record) return skip(record.error().message);
  auto rows = conn.run(sql, bind(*record));
  if (!rows) return skip(rows.error().message);
  // A successful insert that affected no row met the ON CONFLICT clause, which means the row was
  // already there.
  if (rows->affected() > 0) {
    ++inserted;
  } else {
    ++stats.already_present;
  }
}

// The cast gives $1 a type even when it is null. The column names must cover every key in
// kNodeColumns, because record_from_row looks them up by name.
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

// Only a clash on id is passed over quietly; breaking another unique constraint would be an error,
// and the record would count as skipped.
constexpr const char* kInsertNode =
    "INSERT INTO kg_node (id, kind, label, body, workspace_id, created_by_agent, created_at, "
    "updated_at, archived_at, outcome, shipped_in, org_id, team_id, anchor_key, "
    "compaction_level, compacted_at, original_bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16, $17) ON CONFLICT (id) DO NOTHING";
constexpr const char* kInsertSnapshot =
    "INSERT INTO kg_node_snapshot (id, node_id, compaction_level, label, body, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (id) DO NOTHING";
// With no conflict target, a clash on any unique constraint of the table counts as already
// present, not just one on id.
constexpr const char* kInsertEdge =
    "INSERT INTO kg_edge (id, from_node_id, to_node_id, edge_type, created_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";

}  // namespace

// ---- records ----

Result<ExportNode> ExportNode::read(const ArgValue& a) {
  return read_record(a, "ExportNode", kNodeColumns);
}
Result<ExportNode> ExportNode::from_row(const pg::Row& r) {
  return record_from_row(r, kNodeColumns);
}
std::string ExportNode::to_line() const {
  return record_line(*this, "node", kNodeColumns);
}

Result<ExportSnapshot> ExportSnapshot::read(const ArgValue& a) {
  return read_record(a, "ExportSnapshot", kSnapshotColumns);
}
Result<ExportSnapshot> ExportSnapshot::from_row(const pg::Row& r) {
  return record_from_row(r, kSnapshotColumns);
}
std::string ExportSnapshot::to_line() const {
  return record_line(*this, "snapshot", kSnapshotColumns);
}

Result<ExportEdge> ExportEdge::read(const ArgValue& a) {
  return read_record(a, "ExportEdge", kEdgeColumns);
}
Result<ExportEdge> ExportEdge::from_row(const pg::Row& r) {
  return record_from_row(r, kEdgeColumns);
}
std::string ExportEdge::to_line() const {
  return record_line(*this, "edge", kEdgeColumns);
}

// ---- sinks and readers ----

Result<void> FdSink::write(std::string_view bytes) {
  // Makes room first, keeping the byte order. With the default capacity, 8000 buffered bytes and a
  // 300-byte line exceed 8192, so the 8000 go out and the 300 are buffered.
  if (buffer_.size() + bytes.size() > capacity_) ZTRY(flush());
  if (bytes.size() >= capacity_) {
    // Overwriting loses nothing: with this many new bytes, a buffer that was not empty has already
    // been flushed above.
    buffer_.assign(bytes);
    return flush();
  }
  buffer_.append(bytes);
  return {};
}

// Nothing here flushes on destruction, so whoever writes last must call this, as export_jsonl
// does.
Result<void> FdSink::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    // A write may accept only part of the data, so the loop continues from the first unsent byte.
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // After a failure the unsent bytes are dropped, so a later flush does not send them and the
      // output has to be treated as incomplete.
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
    // A line is ready when its newline is buffered or when the input has ended with bytes left
    // over. Input "a\nb" gives "a" and "b"; "a\n" gives only "a", because nothing remains after
    // the newline.
    if (nl != std::string::npos || (eof_ && pos_ < buffer_.size())) {
      size_t end = nl == std::string::npos ? buffer_.size() : nl;
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = nl == std::string::npos ? buffer_.size() : nl + 1;
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      // Checked on the whole line rather than per read, since a read may end in the middle of a
      // multi-byte character.
      if (!core::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>{};
    // Drops the lines already returned and moves the unfinished one to the front, so pos_ has to
    // restart at zero.
    buffer_.erase(0, pos_);
    pos_ = 0;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) {
      // Does not return yet: the next turn of the loop hands out a last line without a newline, if
      // there is one.
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
}

// ---- export and import ----

Result<ExportCounts> export_jsonl(const KnowledgeGraph& kg, ByteSink& sink) {
  // One connection serves the whole export, since the transaction that keeps the three tables
  // consistent belongs to it.
  auto conn = ZTRY(kg.pool().acquire());
  ZTRY(conn->exec("BEGIN"));
  // Must come before the first query of the transaction, as PostgreSQL refuses to change the
  // isolation level afterwards. Without it each page would see newer commits, and an edge could be
  // exported whose node was added after the node pages were read.
  ZTRY(conn->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  ZTRY(sink.write("{\"exported_at\":\"" + format_time(now, false) + "\",\"format\":\"" +
                  std::string(kExportFormat) + "\",\"type\":\"meta\",\"version\":1}\n"));
  ExportCounts counts;
  counts.nodes = ZTRY(export_table<ExportNode>(*conn, kNodePage, sink));
  counts.snapshots = ZTRY(export_table<ExportSnapshot>(*conn, kSnapshotPage, sink));
  counts.edges = ZTRY(export_table<ExportEdge>(*conn, kEdgePage, sink));
  ZTRY(conn->exec("COMMIT"));
  // The counts tell what was handed to the sink, so they are returned only once the buffered rest
  // has been written too.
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

// Takes its own connection for this one record, whereas import_jsonl shares one across its whole
// run.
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
    // A read error returns at once. Nodes inserted so far stay, each being its own transaction,
    // while the snapshots and edges held back are not inserted; a repeated import counts those
    // nodes as already present.
    auto line = ZTRY(lines.next());
    if (!line) break;
    if (core::trim_white_space(*line).empty()) continue;
    auto value = ArgValue::parse(*line);
    if (!value) {
      ++stats.skipped;
      continue;
    }
    const ArgValue* type = value->find("type");
    // Stays null when "type" is missing or is not a string, and such a line falls through to the
    // last branch and counts as skipped.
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
  // Dereferenced without a test because the same text was parsed successfully in the loop above.
  for (const auto& s : snapshots) snapshot_into(conn, *ArgValue::parse(s), stats);
  for (const auto& e : edges) edge_into(conn, *ArgValue::parse(e), stats);
  return stats;
}

}  // namespace zindo::kg
