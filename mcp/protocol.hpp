// MCP over standard input and output: JSON-RPC 2.0, one message per line. Each line is
// trimmed, parsed and answered (notifications are not) before the next one is read, so
// replies leave in request order. Four methods: "initialize", "ping", "tools/list" and
// "tools/call"; every tool call is logged as one kg_event row before its reply is sent. A
// tool that fails answers with a result marked isError whose text is the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/lib.hpp"

namespace zindo::mcp {

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kToolError = -32000;

struct JsonRpcRequest {
  std::string jsonrpc;           // required, value not checked
  std::optional<core::Json> id;  // none (absent or null) for a notification
  std::string method;            // required
  core::Json params;             // null when absent
};

// One line as a request: an object (keys in any order, unknown keys ignored, a known key
// given twice refused) or an array [jsonrpc, id, method, params]. The error names the fault.
core::Result<JsonRpcRequest> parse_request(std::string_view text);

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<std::string> data;
};

struct JsonRpcResponse {
  core::Json id;  // null when the request could not be parsed
  std::optional<core::Json> result;
  std::optional<JsonRpcError> error;

  // One compact line without its line feed: jsonrpc, id, then result or error.
  std::string serialize() const;
};

// The data of a failed tool call: the engine-not-running hint before the message when the
// database could not be reached (an Unavailable error), else the message itself.
std::string tool_error_data(const core::Error& error);

// The reply to one trimmed line, or none for a notification.
std::optional<JsonRpcResponse> handle_message(const kg::KnowledgeGraph& kg, std::string_view line);
void handle_notification(std::string_view method);

// How long a server keeps its idle connections once no request has come, while its database
// is near its connection limit: the calls of one turn come close together, and an agent
// quiet for longer is between turns.
inline constexpr std::chrono::milliseconds kIdleLinger{1000};
// How long it keeps them while the database has room to spare: long enough that an agent
// taking a turn every few seconds opens no new connection (a backend and a password check,
// five times the cost of a call) for each turn.
inline constexpr std::chrono::milliseconds kRoomyLinger{8000};

// Whether the database has room to spare for connections kept between turns: fewer than
// three quarters of its connection slots, and of the current database's own limit where it
// has one, are in use. Asked on a connection the server holds anyway; false on any error.
bool database_has_room(const kg::KnowledgeGraph& kg);

// The longest request line served, far beyond any real call; a longer one is answered with a
// parse error and skipped without being held.
inline constexpr size_t kMaxLine = 16 * 1024 * 1024;

// Serves lines from `in_fd` until end of input (success) or the first read or write error
// (including input that is not UTF-8). Once no request has come for kIdleLinger (counted
// from its start too, so that connections opened at start-up go back), or kRoomyLinger
// while the database has room, it closes the pool's idle connections: a server between
// turns holds none, a busy one the one its requests use (more only while the start-up
// schema task or the embedder's backfill runs beside it). A server that is never quiet gives
// them back every two seconds while the database has no room, so that servers waiting for a
// slot get one.
core::Result<void> serve_stdio(const kg::KnowledgeGraph& kg, int in_fd = 0, int out_fd = 1);

}  // namespace zindo::mcp
