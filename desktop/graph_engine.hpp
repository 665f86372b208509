// The local graph engine: a private PostgreSQL with pgvector run by Docker compose from the
// folder `graph` of the shared data directory. This module writes that folder's files (the
// compose file, the first-initialisation schema script, the administrative password secret,
// the credentials, the runtime URL), turns graph keys into database URLs, starts, stops and
// inspects the engine through the docker program, and provisions its two roles.
//
// Secrets: the two passwords live only in owner-only files and in memory. They reach psql on
// its standard input, never in an argument, the environment, a log line or an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::graph {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalKey = "zindo-local";
inline constexpr std::string_view kContainer = "zindo-graph-db";
inline constexpr std::string_view kEngineAddress = "127.0.0.1:15432";
inline constexpr std::uint16_t kEnginePort = 15432;  // kEngineAddress's port
inline constexpr std::string_view kBusyText =
    "another graph operation is running; wait for it to finish and retry";
inline constexpr std::string_view kUnavailableText =
    "Local graph credentials are unavailable. Start the engine in Settings \u2192 zindo Graph to "
    "finish secure setup.";
inline constexpr std::string_view kInvalidRuntimeUrlText =
    "Local graph runtime-url is invalid; restart the engine from Settings";

struct LocalCredentials {
  std::string admin;    // password of the superuser `zindo`, 64 hexadecimal digits
  std::string runtime;  // password of the runtime role `zindo_app`, 64 hexadecimal digits
};

// "~/.zindo/graph"; creates nothing.
fs::path graph_dir();
// Writes the credentials (when missing), the password secret, the compose file and the
// schema script; returns the folder.
core::Result<fs::path> materialize_infra();
// The credentials of `dir`/credentials.json, created first when absent. An existing file is
// never replaced: creation links a finished temporary file to the name, and the first link
// wins between racing creators.
core::Result<LocalCredentials> credentials_in(const fs::path& dir);

// The empty key, "zindo-local" and the two legacy local URLs (compared whole).
bool is_local_key(std::string_view key);
// A custom key unchanged; a local key read from runtime-url.
core::Result<std::string> resolved_url(const std::string& key);
// "postgresql://zindo_app:<runtime>@127.0.0.1:15432/zindo_kg".
std::string runtime_url(std::string_view runtime_password);

// The fixed texts of the engine's folder.
std::string compose_text();
std::string provisioning_sql_template();

struct DockerOutput {
  int status = -1;  // exit status; -1 when it ended by a signal
  std::string out;
  std::string err;
};
// Runs the docker program with `args`, standard input empty, both outputs captured.
core::Result<DockerOutput> docker(const std::vector<std::string>& args);
bool docker_ready();

// Starts and provisions the engine (blocking; up to 90 s of readiness wait).
core::Result<void> up();
// Stops the engine; its data volume stays.
core::Result<void> down();
// Brings the database in line with the credentials and publishes runtime-url.
core::Result<void> provision_database(const LocalCredentials& creds);

struct GraphStatus {
  std::optional<std::string> docker_cli;
  bool docker_ready = false;
  bool container_running = false;
  bool db_reachable = false;
  std::optional<std::string> mcp_binary;
  std::string kg_url;
};
// What Docker and the database answer now; never fails.
GraphStatus status(const std::optional<std::string>& key);
core::OrderedJson to_json(const GraphStatus& s);

}  // namespace zindo::desktop::graph
