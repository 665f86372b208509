#include "mcp/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "kg/events.hpp"
#include "kg/requests.hpp"
#include "mcp/env.hpp"
#include "mcp/tools.hpp"

namespace zindo::mcp {
namespace {

using core::fail;
using core::Json;
using core::Result;

constexpr const char* kTarget = "zindo_mcp";

constexpr const char* kEngineDownHint =
    "The zindo Graph engine is not running. Start it from zindo → Settings → zindo Graph (or "
    "`docker compose -f ~/.zindo/graph/docker-compose.yml up -d`). Underlying error: ";

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> read_text_field(const core::JsonValue& v) {
  if (auto* s = v.string()) return *s;
  return fail("invalid type: " + std::string(v.type_name()) + ", expected a string");
}

JsonRpcResponse error_reply(Json id, int32_t code, std::string message,
                            std::optional<std::string> data) {
  return JsonRpcResponse{std::move(id), std::nullopt,
                         JsonRpcError{code, std::move(message), std::move(data)}};
}

std::optional<std::string> text_member(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json text_result(std::string text) {
  Json item = {{"type", "text"}, {"text", std::move(text)}};
  return Json{{"content", Json::array({std::move(item)})}};
}

// The tools/call envelope: the tool, its event, and its result. A tool's failure is a result
// too, marked with isError and carrying the text, so that every agent hands the reason to
// its model; only a call that names no tool fails as a request.
Result<Json> call_tool(const kg::KnowledgeGraph& kg, const Json& params) {
  if (!params.is_object()) return fail("missing tool name");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return fail("missing tool name");
  const std::string name = name_it->get<std::string>();
  auto args_it = params.find("arguments");
  Json arguments = args_it == params.end() ? Json::object() : *args_it;
  apply_identity_defaults(arguments);
  auto started = std::chrono::steady_clock::now();

  std::string_view operation = name;
  if (operation.starts_with("kg.")) operation.remove_prefix(3);
  kg::EventReq event(std::string(operation),
                     is_read_tool(name) ? kg::EventKind::Read : kg::EventKind::Write);
  event.workspace_id = text_member(arguments, "workspace_id");
  event.agent_id = text_member(arguments, "agent_id");
  event.person_id = var("ZINDO_PERSON_ID");
  event.org_id = var("ZINDO_ORG_ID");
  event.team_id = var("ZINDO_TEAM_ID");

  auto outcome = tools_call(kg, name, arguments);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  event.latency_ms =
      static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
  event.ok = outcome.has_value();
  if (outcome) {
    event.node_count = outcome->count;
  } else {
    event.error = outcome.error().message;
  }
  kg::log_event(kg, std::move(event));

  if (!outcome) {
    Json failed = text_result(tool_error_data(outcome.error()));
    failed["isError"] = true;
    return failed;
  }
  return text_result(std::move(outcome->text));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<JsonRpcRequest> parse_request(std::string_view text) {
  auto value = ZTRY(core::JsonValue::parse(text));
  JsonRpcRequest req;
  req.params = nullptr;
  if (auto* members = value.object()) {
    bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
    auto first = [](bool& seen, std::string_view key) -> Result<void> {
      if (seen) return fail("duplicate field `" + std::string(key) + "`");
      seen = true;
      return {};
    };
    for (const auto& m : *members) {
      if (m.key == "jsonrpc") {
        ZTRY(first(seen_jsonrpc, m.key));
        req.jsonrpc = ZTRY(read_text_field(m.value));
      } else if (m.key == "id") {
        ZTRY(first(seen_id, m.key));
        if (!std::holds_alternative<std::nullptr_t>(m.value.v)) req.id = m.value.to_json();
      } else if (m.key == "method") {
        ZTRY(first(seen_method, m.key));
        req.method = ZTRY(read_text_field(m.value));
      } else if (m.key == "params") {
        ZTRY(first(seen_params, m.key));
        req.params = m.value.to_json();
      }
    }
    if (!seen_jsonrpc) return fail("missing field `jsonrpc`");
    if (!seen_method) return fail("missing field `method`");
    return req;
  }
  if (auto* items = std::get_if<core::JsonValue::Array>(&value.v)) {
    if (items->size() < 3 || items->size() > 4)
      return fail("invalid length " + std::to_string(items->size()) +
                  ", expected struct JsonRpcRequest with 4 elements");
    req.jsonrpc = ZTRY(read_text_field((*items)[0]));
    if (!std::holds_alternative<std::nullptr_t>((*items)[1].v)) req.id = (*items)[1].to_json();
    req.method = ZTRY(read_text_field((*items)[2]));
    if (items->size() == 4) req.params = (*items)[3].to_json();
    return req;
  }
  return fail("invalid type: " + std::string(value.type_name()) +
              ", expected struct JsonRpcRequest");
}

std::string JsonRpcResponse::serialize() const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + dump(id);
  if (result) out += ",\"result\":" + dump(*result);
  if (error) {
    out += ",\"error\":{\"code\":" + std::to_string(error->code) +
           ",\"message\":" + dump(Json(error->message));
    if (error->data) out += ",\"data\":" + dump(Json(*error->data));
    out += "}";
  }
  return out + "}";
}

std::string tool_error_data(const core::Error& error) {
  if (error.kind == core::ErrorKind::Unavailable) return kEngineDownHint + error.message;
  return error.message;
}

void handle_notification(std::string_view method) {
  if (method == "notifications/initialized") {
    core::log::info(kTarget, "client initialized");
  } else {
    core::log::debug(kTarget, "notification: " + std::string(method));
  }
}

std::optional<JsonRpcResponse> handle_message(const kg::KnowledgeGraph& kg, std::string_view line) {
  auto req = parse_request(line);
  if (!req) {
    core::log::warn(kTarget, "invalid JSON-RPC: " + req.error().message);
    return error_reply(nullptr, kParseError, "Parse error", req.error().message);
  }
  if (!req->id) {
    handle_notification(req->method);
    return std::nullopt;
  }
  Json id = std::move(*req->id);
  if (req->method == "initialize")
    return JsonRpcResponse{std::move(id), initialize(req->params), std::nullopt};
  if (req->method == "tools/list")
    return JsonRpcResponse{std::move(id), tools_list(), std::nullopt};
  // Any client may check that the server is alive; the answer is an empty result.
  if (req->method == "ping") return JsonRpcResponse{std::move(id), Json::object(), std::nullopt};
  if (req->method == "tools/call") {
    auto outcome = call_tool(kg, req->params);
    if (outcome) return JsonRpcResponse{std::move(id), std::move(*outcome), std::nullopt};
    return error_reply(std::move(id), kToolError, "Tool error", outcome.error().message);
  }
  return error_reply(std::move(id), kMethodNotFound, "Method not found",
                     "unknown method: " + req->method);
}

bool database_has_room(const kg::KnowledgeGraph& kg) {
  static constexpr const char* kRoom =
      "SELECT (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend') * 4 "
      "< current_setting('max_connections')::int * 3 AND (d.datconnlimit < 0 OR "
      "(SELECT count(*) FROM pg_stat_activity WHERE datid = d.oid) * 4 < d.datconnlimit * 3) "
      "AS room FROM pg_database d WHERE d.datname = current_database()";
  auto rows = kg.pool().exec(kRoom);
  if (!rows || rows->size() != 1) return false;
  auto room = (*rows)[0].boolean("room");
  return room && *room;
}

Result<void> serve_stdio(const kg::KnowledgeGraph& kg, int in_fd, int out_fd) {
  // A reader that went away must end the loop with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string buf;
  size_t start = 0;
  bool eof = false;
  // Counted as holding from the start: the start-up schema task leaves its connection for
  // the first call, which usually follows at once.
  bool released = false;
  constexpr auto kHoldMax = std::chrono::milliseconds(2000);
  auto held_since = std::chrono::steady_clock::now();
  // When the last request was read; a server never asked anything keeps its start-up
  // connection only for the short linger.
  std::optional<std::chrono::steady_clock::time_point> quiet_since;
  char chunk[64 * 1024];
  // A line over the cap is dropped as it arrives (memory stays bounded) and answered with a
  // parse error once it ends; the lines after it are served as usual.
  bool skipping = false;
  auto too_long = [&] {
    core::log::warn(kTarget, "request line over the length cap dropped");
    return write_all(out_fd,
                     error_reply(nullptr, kParseError, "Parse error",
                                 "request longer than " + std::to_string(kMaxLine) + " bytes")
                             .serialize() +
                         "\n");
  };
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (skipping) {
      if (nl == std::string::npos && !eof) {
        buf.clear();
        start = 0;
      } else {
        skipping = false;
        start = nl == std::string::npos ? buf.size() : nl + 1;
        ZTRY(too_long());
        continue;
      }
    } else if (nl == std::string::npos && buf.size() - start > kMaxLine) {
      buf.clear();
      start = 0;
      skipping = true;
      continue;
    }
    if (nl == std::string::npos && !eof) {
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      // Nothing is asked of us until the next line. The calls of one turn come close
      // together and keep their connection; once the agent has been quiet for a moment (it
      // is between turns), the idle connections go back, so that agents at rest hold no
      // slot of a busy database; a database with room to spare keeps them for the next turn
      // a while longer. A server that is never quiet still gives its connections back every
      // so often while the database has no room, so that servers waiting for a slot get one.
      if (!released && std::chrono::steady_clock::now() - held_since >= kHoldMax) {
        if (database_has_room(kg)) {
          held_since = std::chrono::steady_clock::now();
        } else {
          kg.pool().release_idle();
          released = true;
        }
      }
      if (!released) {
        pollfd p{in_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(kIdleLinger.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          // The answer also counts for the periodic question above, which would otherwise
          // ask again at once.
          if (quiet_since && std::chrono::steady_clock::now() - *quiet_since < kRoomyLinger &&
              database_has_room(kg)) {
            held_since = std::chrono::steady_clock::now();
            continue;
          }
          kg.pool().release_idle();
          released = true;
        }
      }
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      if (n == 0) {
        eof = true;
      } else {
        buf.append(chunk, static_cast<size_t>(n));
      }
      continue;
    }
    size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line = std::string_view(buf).substr(start, end - start);
    if (nl == std::string::npos && line.empty()) return {};
    start = nl == std::string::npos ? buf.size() : nl + 1;
    if (line.size() > kMaxLine) {
      ZTRY(too_long());
      continue;
    }
    if (!core::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    auto trimmed = core::trim_white_space(line);
    if (trimmed.empty()) continue;
    quiet_since = std::chrono::steady_clock::now();
    if (released) held_since = *quiet_since;
    released = false;
    auto reply = handle_message(kg, trimmed);
    if (!reply) continue;
    ZTRY(write_all(out_fd, reply->serialize() + "\n"));
  }
}

}  // namespace zindo::mcp
