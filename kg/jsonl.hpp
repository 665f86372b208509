// The graph's JSON Lines format "zindo-kg-jsonl" version 1: its three records, the export
// that writes every node, snapshot and edge from one consistent snapshot (keyset pages of
// 500 in id order), and the import that only adds (rows already present are counted and
// left alone; unreadable records are skipped with a warning).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/requests.hpp"
#include "kg/time.hpp"

namespace zindo::kg {

inline constexpr std::string_view kExportFormat = "zindo-kg-jsonl";

// The node columns of the record (RawNode's eleven) and the six that only the export keeps.
struct ExportNode : RawNode {
  std::optional<std::string> org_id;
  std::optional<std::string> team_id;
  std::optional<std::string> anchor_key;
  int32_t compaction_level = 0;
  std::optional<Timestamp> compacted_at;
  std::optional<int32_t> original_bytes;

  static core::Result<ExportNode> read(const ArgValue& v);
  static core::Result<ExportNode> from_row(const pg::Row& row);
  std::string to_line() const;  // compact JSON with "type", keys sorted, ending in "\n"
};

struct ExportSnapshot {
  std::string id;
  std::string node_id;
  int32_t compaction_level = 0;
  std::string label;
  std::optional<std::string> body;
  Timestamp created_at;

  static core::Result<ExportSnapshot> read(const ArgValue& v);
  static core::Result<ExportSnapshot> from_row(const pg::Row& row);
  std::string to_line() const;
};

struct ExportEdge {
  std::string id;
  std::string from_node_id;
  std::string to_node_id;
  std::string edge_type;
  Timestamp created_at;

  static core::Result<ExportEdge> read(const ArgValue& v);
  static core::Result<ExportEdge> from_row(const pg::Row& row);
  std::string to_line() const;
};

// Where an export goes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual core::Result<void> write(std::string_view bytes) = 0;
  virtual core::Result<void> flush() = 0;
};

// A sink over a file descriptor with a buffer of `capacity` bytes. Does not own the fd.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, size_t capacity = 8192) : fd_(fd), capacity_(capacity) {}
  core::Result<void> write(std::string_view bytes) override;
  core::Result<void> flush() override;

 private:
  int fd_;
  size_t capacity_;
  std::string buffer_;
};

// Text lines from a file descriptor: a line ends at "\n", a "\r" before it is dropped, and
// a last line without "\n" counts. Bytes that are not UTF-8 are a read error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, nullopt at the end, or the read error.
  core::Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct ExportCounts {
  uint64_t nodes = 0;
  uint64_t snapshots = 0;
  uint64_t edges = 0;
};

struct ImportStats {
  uint64_t nodes = 0;
  uint64_t snapshots = 0;
  uint64_t edges = 0;
  uint64_t already_present = 0;
  uint64_t skipped = 0;
};

// The meta line, then nodes, snapshots and edges in id order, all read inside one
// repeatable-read transaction; flushes the sink before returning the counts.
core::Result<ExportCounts> export_jsonl(const KnowledgeGraph& kg, ByteSink& sink);

// Reads a whole export. Nodes are inserted as they come; snapshots and edges wait for the
// end of the input, so they may precede their nodes. Only a read error fails it.
core::Result<ImportStats> import_jsonl(const KnowledgeGraph& kg, LineReader& lines);

// One record each; failures are logged, counted as skipped, and never returned.
void import_node(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats);
void import_snapshot(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats);
void import_edge(const KnowledgeGraph& kg, const ArgValue& value, ImportStats& stats);

}  // namespace zindo::kg
