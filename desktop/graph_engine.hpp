// The local graph engine: a private PostgreSQL with pgvector in the folder `graph` of the
// shared data directory, in one of two forms. Where a Docker daemon answers (or Docker ran it
// before), Docker compose runs it from that folder's compose file; elsewhere it is a cluster of
// the user's own under `graph/cluster`, run with the system's PostgreSQL programs (initdb,
// pg_ctl). Both listen on the same loopback port with the same roles, credentials files and
// runtime URL, so everything past the start sees one engine. This module writes the folder's
// files (the compose file, the first-initialisation schema script, the administrative password
// secret, the credentials, the runtime URL), turns graph keys into database URLs, starts, stops
// and inspects the engine, and provisions its two roles.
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
#include "core/process.hpp"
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

struct DockerOutput {
  int status = -1;  // exit status; -1 when it ended by a signal
  std::string out;
  std::string err;
};
// Runs the docker program with `args`, standard input empty, both outputs captured.
core::Result<DockerOutput> docker(const std::vector<std::string>& args);
enum class DockerState { Missing, Down, Denied, Ready };
// What `docker info` says: no program, no daemon, no permission on its socket, or ready.
DockerState docker_state();
bool docker_ready();
// The compose program: the docker plugin, else the separate `docker-compose`; none when
// neither is installed.
std::optional<std::vector<std::string>> compose_command();

enum class EngineForm { Docker, Cluster };
// The form `up` runs: a cluster that exists stays; a Docker engine used before (recorded, or
// its compose file and runtime URL written) or answering now is Docker; else the private cluster
// (or Docker's advice where the cluster cannot run).
EngineForm engine_form();

// Starts and provisions the engine (blocking; up to 90 s of readiness wait).
core::Result<void> up();
// Stops the engine; its data volume stays.
core::Result<void> down();
// Brings the database in line with the credentials and publishes runtime-url: through the
// container's psql, or through the psql command `psql` (feeding it the provisioning script).
core::Result<void> provision_database(const LocalCredentials& creds);
core::Result<void> provision_with(const LocalCredentials& creds,
                                  const std::vector<std::string>& psql,
                                  core::process::Options options);

struct GraphStatus {
  std::optional<std::string> docker_cli;
  bool docker_ready = false;
  bool container_running = false;
  bool db_reachable = false;
  std::optional<std::string> mcp_binary;
  std::string kg_url;
  EngineForm engine = EngineForm::Docker;
  bool engine_running = false;               // the form's server runs
  std::optional<std::string> engine_advice;  // what to install or start before it can
};
// What Docker, the cluster and the database answer now; never fails.
GraphStatus status(const std::optional<std::string>& key);
core::OrderedJson to_json(const GraphStatus& s);

}  // namespace zindo::desktop::graph
