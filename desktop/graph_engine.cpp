#include "desktop/graph_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/graph.hpp"
#include "kg/requests.hpp"
#include "kg/schema.hpp"
#include "pty/container.hpp"
#include "pty/egress.hpp"

namespace zindo::desktop::graph {
namespace {

using core::fail;
using core::Result;

constexpr std::string_view kRuntimePrefix = "postgresql://zindo_app:";
constexpr std::string_view kUrlSuffix = "@127.0.0.1:15432/zindo_kg";
constexpr std::array<std::string_view, 2> kLegacyLocalUrls = {
    "postgresql://zindo:zindo@127.0.0.1:15432/zindo_kg",
    "postgresql://zindo:zindo@localhost:15432/zindo_kg"};
constexpr auto kReadyWait = std::chrono::seconds(90);
constexpr auto kProbePause = std::chrono::milliseconds(500);

constexpr std::string_view kCompose =
    R"(# zindo's local knowledge graph: PostgreSQL 16 with pgvector, bound to localhost only.
# It holds the graph the coding agents share, with hybrid full-text and semantic search over
# embeddings computed on this machine. Agents write through the `zindo-graph` MCP server; the
# desktop reads it directly. Nothing leaves the machine.
#
# The desktop manages this engine from Settings, but it is plain Docker compose: you may drive
# it by hand from ~/.zindo/graph (docker compose up -d / docker compose down).
#
# Four names are frozen. Docker derives the real volume name from the project name and the
# volume key (zindo-graph_zindo-graph-data), so changing either points the stack at another,
# empty volume. POSTGRES_USER and POSTGRES_DB take effect only when a volume is first
# initialised. Moving an existing graph is a dump and restore.
name: zindo-graph

services:
  db:
    image: pgvector/pgvector:pg16
    # Containers are recreated on every start, so this name alone may change.
    container_name: zindo-graph-db
    restart: unless-stopped
    ports:
      - "127.0.0.1:15432:5432"
    environment:
      POSTGRES_USER: zindo
      POSTGRES_PASSWORD_FILE: /run/secrets/admin-password
      POSTGRES_DB: zindo_kg
    secrets:
      - admin-password
    volumes:
      - zindo-graph-data:/var/lib/postgresql/data
      - ./schema.sql:/docker-entrypoint-initdb.d/schema.sql:ro
    healthcheck:
      test: ["CMD-SHELL", "pg_isready -U zindo -d zindo_kg"]
      interval: 5s
      timeout: 3s
      retries: 10

volumes:
  zindo-graph-data:

secrets:
  admin-password:
    file: ./admin-password
)";

constexpr std::string_view kProvisioningSql =
    R"(-- The placeholders are replaced only with validated random hexadecimal credentials.
BEGIN;
ALTER ROLE zindo WITH PASSWORD '__ADMIN_PASSWORD__';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'zindo_app') THEN
    CREATE ROLE zindo_app LOGIN;
  END IF;
END
$$;
ALTER ROLE zindo_app WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT PASSWORD '__RUNTIME_PASSWORD__';
-- A previously created runtime role must not retain an inherited admin role.
DO $$
DECLARE parent text;
BEGIN
  FOR parent IN
    SELECT p.rolname FROM pg_catalog.pg_auth_members m
    JOIN pg_catalog.pg_roles c ON c.oid = m.member
    JOIN pg_catalog.pg_roles p ON p.oid = m.roleid
    WHERE c.rolname = 'zindo_app'
  LOOP
    EXECUTE format('REVOKE %I FROM zindo_app', parent);
  END LOOP;
END
$$;
REVOKE ALL ON DATABASE zindo_kg FROM PUBLIC;
REVOKE ALL ON DATABASE zindo_kg FROM zindo_app;
GRANT CONNECT ON DATABASE zindo_kg TO zindo_app;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
REVOKE ALL ON SCHEMA public FROM zindo_app;
GRANT USAGE ON SCHEMA public TO zindo_app;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO zindo_app;
GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO zindo_app;
ALTER DEFAULT PRIVILEGES FOR ROLE zindo IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO zindo_app;
ALTER DEFAULT PRIVILEGES FOR ROLE zindo IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO zindo_app;
COMMIT;
-- Rotating the password alone does not revoke pools that are already logged in; close the
-- administrator's network connections that predate it. Local-socket sessions and the
-- runtime role's connections stay.
SELECT pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity
WHERE usename = 'zindo' AND client_addr IS NOT NULL AND pid <> pg_backend_pid();
)";

constexpr std::string_view kDaemonDown =
    "Docker is installed but its daemon isn't answering. Start it with `sudo systemctl start "
    "docker` (and `sudo systemctl enable docker` so the graph survives reboots), then press "
    "Start the engine again.";
constexpr std::string_view kDaemonDenied =
    "Docker is installed but this user may not use its daemon (permission denied on "
    "/var/run/docker.sock). Add yourself to the docker group with `sudo usermod -aG docker "
    "$USER`, log out and in again, then press Start the engine again.";
constexpr std::string_view kComposeMissing =
    "Docker is installed but its compose tool isn't: neither the `docker compose` plugin nor "
    "the `docker-compose` program was found. Install one (`sudo apt install docker-compose`), "
    "then press Start the engine again.";
constexpr std::string_view kRootRefused =
    "zindo runs as root, and PostgreSQL refuses to run as root, so the local graph engine "
    "cannot start without Docker. Start zindo as your own user.";
constexpr std::string_view kProvisionFailed =
    "Graph credential provisioning failed; the data volume was preserved. Inspect the "
    "container's database health and retry Start the engine.";

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string simple_uuid() {
  std::string u = core::uuid_v4();
  std::string out;
  for (char c : u)
    if (c != '-') out += c;
  return out;
}

std::string new_password() {
  return simple_uuid() + simple_uuid();
}

std::string credentials_json(const LocalCredentials& c) {
  return "{\"admin\":\"" + c.admin + "\",\"runtime\":\"" + c.runtime + "\"}";
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

Result<void> write_plain(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io_error_text(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(io_error_text(errno));
  return {};
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
  return text;
}

// A child program's result.
struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, feeding `input` to its standard input (empty input: /dev/null)
// and capturing standard error and, with `keep_out`, standard output (else discarded). All
// pipes are served together, so no output can stall the input. The error is the system's
// text for a program that cannot be started or a pipe that fails.
Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args,
                              const std::optional<std::string>& input, bool keep_out,
                              core::process::Options o = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  o.stdin_bytes = input;
  o.out = keep_out ? core::process::Stream::Capture : core::process::Stream::Null;
  auto ran = ZTRY(core::process::run(argv, o));
  return ChildResult{ran.exit_code, std::move(ran.out), std::move(ran.err)};
}

std::optional<std::string> docker_program() {
  auto p = pty::container::docker_path();
  if (!p) return std::nullopt;
  return p->string();
}

std::string trimmed(std::string_view s) {
  return std::string(core::trim_white_space(s));
}

// Locks the engine's operation lock in a created graph folder.
Result<core::PrivateFileLock> lock_engine(const fs::path& dir) {
  ZTRY(create_dirs(dir));
  return core::private_file_lock(dir / "operation.lock");
}

}  // namespace

fs::path graph_dir() {
  return core::paths::shared_data_dir() / "graph";
}

std::string runtime_url(std::string_view runtime_password) {
  return std::string(kRuntimePrefix) + std::string(runtime_password) + std::string(kUrlSuffix);
}

Result<LocalCredentials> credentials_in(const fs::path& dir) {
  fs::path file = dir / "credentials.json";
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    ZTRY(create_dirs(dir));
    LocalCredentials fresh{new_password(), new_password()};
    fs::path tmp = dir / (".credentials-" + core::uuid_v4());
    ZTRY(core::atomic_private_write(tmp, credentials_json(fresh)));
    int rc = ::link(tmp.c_str(), file.c_str());
    int link_err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && link_err != EEXIST) return fail(io_error_text(link_err));
  }
  auto text = core::read_private_file(file);
  if (!text) return fail("Cannot read private graph credentials: " + text.error().message);
  core::Json j = core::Json::parse(*text, nullptr, false);
  constexpr std::string_view kInvalid =
      "Graph credentials are invalid; restore credentials.json from backup instead of "
      "regenerating passwords";
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kInvalid));
  auto admin = j.find("admin");
  auto runtime = j.find("runtime");
  if (admin == j.end() || runtime == j.end() || !admin->is_string() || !runtime->is_string())
    return fail(std::string(kInvalid));
  LocalCredentials c{admin->get<std::string>(), runtime->get<std::string>()};
  for (const auto* p : {&c.admin, &c.runtime})
    if (p->size() != 64 || !is_hex(*p)) return fail("Graph credentials have an invalid format");
  return c;
}

Result<fs::path> materialize_infra() {
  fs::path dir = graph_dir();
  ZTRY(create_dirs(dir));
  auto creds = ZTRY(credentials_in(dir));
  ZTRY(core::atomic_private_write(dir / "admin-password", creds.admin));
  ZTRY(write_plain(dir / "docker-compose.yml", kCompose));
  ZTRY(write_plain(dir / "schema.sql", kg::schema_script()));
  return dir;
}

bool is_local_key(std::string_view key) {
  if (key.empty() || key == kLocalKey) return true;
  for (auto l : kLegacyLocalUrls)
    if (key == l) return true;
  return false;
}

Result<std::string> resolved_url(const std::string& key) {
  if (!is_local_key(key)) return key;
  auto text = core::read_private_file(graph_dir() / "runtime-url");
  if (!text) return fail(std::string(kUnavailableText));
  std::string url = trimmed(*text);
  bool ok = url.size() == kRuntimePrefix.size() + 64 + kUrlSuffix.size() &&
            url.starts_with(kRuntimePrefix) && url.ends_with(kUrlSuffix) &&
            is_hex(std::string_view(url).substr(kRuntimePrefix.size(), 64));
  if (!ok) return fail(std::string(kInvalidRuntimeUrlText));
  return url;
}

Result<DockerOutput> docker(const std::vector<std::string>& args) {
  auto program = docker_program();
  if (!program) return fail("docker CLI not found");
  auto r = run_child(*program, args, std::nullopt, true);
  if (!r) return fail("docker not available: " + r.error().message);
  return DockerOutput{r->status, std::move(r->out), std::move(r->err)};
}

DockerState docker_state() {
  if (!docker_program()) return DockerState::Missing;
  auto r = docker({"info", "--format", "{{.ServerVersion}}"});
  if (r && r->status == 0) return DockerState::Ready;
  if (r && r->err.find("permission denied") != std::string::npos) return DockerState::Denied;
  return DockerState::Down;
}

bool docker_ready() {
  return docker_state() == DockerState::Ready;
}

std::optional<std::vector<std::string>> compose_command() {
  auto program = docker_program();
  if (!program) return std::nullopt;
  auto plugin = run_child(*program, {"compose", "version"}, std::nullopt, false);
  if (plugin && plugin->status == 0) return std::vector<std::string>{*program, "compose"};
  static const std::vector<fs::path> fallbacks = {"/usr/local/bin/docker-compose",
                                                  "/usr/bin/docker-compose"};
  if (auto standalone = pty::container::find_program("docker-compose", fallbacks))
    return std::vector<std::string>{standalone->string()};
  return std::nullopt;
}

namespace {

// The docker daemon's state as the advice a person can act on; empty when it answers.
std::string docker_advice(DockerState state) {
  switch (state) {
    case DockerState::Ready:
      return {};
    case DockerState::Down:
      return std::string(kDaemonDown);
    case DockerState::Denied:
      return std::string(kDaemonDenied);
    case DockerState::Missing:
      break;
  }
  return "Docker isn't installed.";
}

Result<ChildResult> run_compose(const std::vector<std::string>& compose,
                                const std::vector<std::string>& args) {
  std::vector<std::string> rest(compose.begin() + 1, compose.end());
  rest.insert(rest.end(), args.begin(), args.end());
  return run_child(compose.front(), rest, std::nullopt, true);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// ---- the private cluster ----

fs::path cluster_data() {
  return graph_dir() / "cluster";
}

bool cluster_exists() {
  std::error_code ec;
  return fs::is_regular_file(cluster_data() / "PG_VERSION", ec);
}

// A PostgreSQL installation with pgvector: its programs' folder.
struct PgInstall {
  fs::path bin;
};

bool executable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

// The versions looked for, the one `make deps` installs first. An existing cluster is run only
// by the version that made it.
std::vector<std::string> wanted_versions() {
  if (cluster_exists()) {
    std::ifstream in(cluster_data() / "PG_VERSION");
    std::string v;
    std::getline(in, v);
    v = trimmed(v);
    if (!v.empty() && v.find('/') == std::string::npos && v.find("..") == std::string::npos)
      return {v};
  }
  return {"15", "16", "17"};
}

// The installation to run, or the text saying which packages to install.
Result<PgInstall> pg_install() {
  auto versions = wanted_versions();
  bool server = false;
  for (const auto& v : versions) {
    fs::path bin = fs::path("/usr/lib/postgresql") / v / "bin";
    if (!executable(bin / "initdb") || !executable(bin / "pg_ctl") || !executable(bin / "psql") ||
        !executable(bin / "postgres"))
      continue;
    server = true;
    std::error_code ec;
    if (fs::is_regular_file(fs::path("/usr/share/postgresql") / v / "extension" / "vector.control",
                            ec))
      return PgInstall{bin};
  }
  const std::string v = versions.front();
  if (!server)
    return fail("PostgreSQL " + v +
                " isn't installed. Install it with `sudo apt install postgresql-" + v +
                " postgresql-contrib` and pgvector with `make deps` in zindo's source folder.");
  return fail("PostgreSQL " + v +
              " is installed without pgvector. Build and install pgvector with " +
              "`make deps` in zindo's source folder (it needs postgresql-server-dev-" + v + ").");
}

// Why the private cluster cannot run here; empty when it can.
std::string cluster_blocker() {
  if (::geteuid() == 0) return std::string(kRootRefused);
  auto pg = pg_install();
  return pg ? std::string() : pg.error().message;
}

core::process::Options pg_options(const fs::path& passfile) {
  core::process::Options o;
  o.unset_env = {"PGPASSWORD", "PGSERVICE", "PGSERVICEFILE", "PGHOST",    "PGHOSTADDR",
                 "PGPORT",     "PGUSER",    "PGDATABASE",    "PGOPTIONS", "PGDATA"};
  o.set_env = {{"PGPASSFILE", passfile.string()}, {"LC_MESSAGES", "C"}};
  return o;
}

// The administrator's password for psql, in an owner-only password file (never an argument or
// an environment value).
Result<fs::path> write_passfile(const LocalCredentials& creds) {
  fs::path file = graph_dir() / "pgpass";
  ZTRY(core::atomic_private_write(file, "127.0.0.1:15432:*:zindo:" + creds.admin + "\n"));
  return file;
}

std::vector<std::string> cluster_psql(const PgInstall& pg, std::string_view db) {
  return {(pg.bin / "psql").string(),
          "-h",
          "127.0.0.1",
          "-p",
          "15432",
          "-U",
          "zindo",
          "-d",
          std::string(db),
          "-w",
          "-X",
          "-v",
          "ON_ERROR_STOP=1",
          "-q"};
}

bool cluster_running(const PgInstall& pg) {
  if (!cluster_exists()) return false;
  auto r = run_child((pg.bin / "pg_ctl").string(), {"status", "-D", cluster_data().string()},
                     std::nullopt, false, pg_options({}));
  return r && r->status == 0;
}

// The last lines of the server's log, for an error a person can act on.
std::string log_tail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(core::utf8_lossy(line.substr(0, 500)));
    if (lines.size() > 8) lines.erase(lines.begin());
  }
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// initdb into a side folder, set up for loopback and passwords only, then moved into place:
// a failed or interrupted first start leaves no half-made cluster behind.
Result<void> init_cluster(const PgInstall& pg, const fs::path& dir) {
  fs::path fresh = dir / "cluster.new";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  auto init = run_child(
      (pg.bin / "initdb").string(),
      {"-D", fresh.string(), "-U", "zindo", "--pwfile=" + (dir / "admin-password").string(),
       "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C.UTF-8"},
      std::nullopt, false, pg_options({}));
  if (!init) return fail("Could not run initdb: " + init.error().message);
  if (init->status != 0)
    return fail("initdb could not create the graph's database cluster:\n" + trimmed(init->err));
  std::ofstream conf(fresh / "postgresql.conf", std::ios::app);
  conf << "\n# zindo's local graph: loopback only, no local socket, passwords checked.\n"
          "listen_addresses = '127.0.0.1'\nport = 15432\nunix_socket_directories = ''\n"
          "password_encryption = scram-sha-256\n";
  conf.close();
  if (!conf) return fail(io_error_text(errno));
  ZTRY(write_plain(fresh / "pg_hba.conf", "host all all 127.0.0.1/32 scram-sha-256\n"));
  fs::rename(fresh, cluster_data(), ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

Result<void> cluster_up(const LocalCredentials& creds) {
  if (::geteuid() == 0) return fail(std::string(kRootRefused));
  auto pg = ZTRY(pg_install());
  fs::path dir = graph_dir();
  ZTRY(core::atomic_private_write(dir / "admin-password", creds.admin));
  if (!cluster_exists()) ZTRY(init_cluster(pg, dir));
  fs::path passfile = ZTRY(write_passfile(creds));
  fs::path log = dir / "postgres.log";
  if (!cluster_running(pg)) {
    auto started = run_child(
        (pg.bin / "pg_ctl").string(),
        {"start", "-w", "-t", "90", "-s", "-D", cluster_data().string(), "-l", log.string()},
        std::nullopt, false, pg_options(passfile));
    if (!started) return fail("Could not run pg_ctl: " + started.error().message);
    if (started->status != 0)
      return fail("PostgreSQL did not start on " + std::string(kEngineAddress) +
                  ". The end of its log (" + log.string() + "):" + log_tail(log));
  }
  // The database the container's image makes on its first start.
  auto admin = cluster_psql(pg, "postgres");
  auto db = run_child(admin.front(), std::vector<std::string>(admin.begin() + 1, admin.end()),
                      "SELECT 'CREATE DATABASE zindo_kg' WHERE NOT EXISTS "
                      "(SELECT 1 FROM pg_database WHERE datname = 'zindo_kg')\\gexec\n",
                      false, pg_options(passfile));
  if (!db || db->status != 0)
    return fail("Could not create the graph database: " +
                (db ? trimmed(db->err) : db.error().message));
  auto psql = cluster_psql(pg, "zindo_kg");
  return provision_with(creds, psql, pg_options(passfile));
}

Result<void> cluster_down() {
  if (!cluster_exists()) return {};
  auto pg = ZTRY(pg_install());
  if (!cluster_running(pg)) return {};
  auto stopped =
      run_child((pg.bin / "pg_ctl").string(),
                {"stop", "-w", "-t", "60", "-s", "-m", "fast", "-D", cluster_data().string()},
                std::nullopt, false, pg_options({}));
  if (!stopped) return fail("Could not run pg_ctl: " + stopped.error().message);
  if (stopped->status != 0) return fail("PostgreSQL did not stop: " + trimmed(stopped->err));
  return {};
}

// ---- the Docker form ----

Result<void> docker_up(const fs::path& dir) {
  ZTRY(materialize_infra());
  if (!docker_program()) return fail(docker_advice(DockerState::Missing));
  if (auto advice = docker_advice(docker_state()); !advice.empty()) return fail(advice);
  auto compose_cmd = compose_command();
  if (!compose_cmd) return fail(std::string(kComposeMissing));
  std::string compose = (dir / "docker-compose.yml").string();
  std::string by_hand = joined(*compose_cmd) + " -f " + compose;
  auto started = run_compose(*compose_cmd, {"-f", compose, "up", "-d"});
  if (!started) return fail("failed to run docker compose: " + started.error().message);
  if (started->status != 0)
    return fail("docker compose failed:\n" + trimmed(started->err) +
                "\n\nRun it by hand to see the full output:\n  " + by_hand + " up");
  auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      return fail("The container started but Postgres never accepted a connection on " +
                  std::string(kEngineAddress) + ". Check what it logged:\n  " + by_hand +
                  " logs db");
    auto probe = docker({"exec", std::string(kContainer), "pg_isready", "-h", "127.0.0.1", "-U",
                         "zindo", "-d", "zindo_kg"});
    if (probe && probe->status == 0) break;
    std::this_thread::sleep_for(kProbePause);
  }
  auto creds = ZTRY(credentials_in(dir));
  ZTRY(provision_database(creds));
  return write_plain(dir / "engine", "docker\n");
}

Result<void> docker_down(const fs::path& dir) {
  ZTRY(materialize_infra());
  if (!docker_program()) return fail("Can't find the docker command.");
  auto compose_cmd = compose_command();
  if (!compose_cmd) return fail(std::string(kComposeMissing));
  std::string compose = (dir / "docker-compose.yml").string();
  auto stopped = run_compose(*compose_cmd, {"-f", compose, "down"});
  if (!stopped) return fail("failed to run docker compose: " + stopped.error().message);
  if (stopped->status != 0) return fail(trimmed(stopped->err));
  return {};
}

}  // namespace

Result<void> provision_with(const LocalCredentials& creds, const std::vector<std::string>& psql,
                            core::process::Options options) {
  std::string sql = replace_all(std::string(kProvisioningSql), "__ADMIN_PASSWORD__", creds.admin);
  sql = replace_all(std::move(sql), "__RUNTIME_PASSWORD__", creds.runtime);
  auto r = run_child(psql.front(), std::vector<std::string>(psql.begin() + 1, psql.end()), sql,
                     false, std::move(options));
  if (!r) return fail(r.error().message);
  if (r->status != 0) return fail(std::string(kProvisionFailed));
  std::string admin_url = "postgresql://zindo:" + creds.admin + std::string(kUrlSuffix);
  if (auto m = kg::migrate_schema(admin_url); !m)
    return fail("Graph schema upgrade failed: " +
                kg::pg::scrub_password(m.error().message, admin_url));
  ZTRY(core::atomic_private_write(graph_dir() / "runtime-url", runtime_url(creds.runtime)));
  return {};
}

Result<void> provision_database(const LocalCredentials& creds) {
  auto program = docker_program();
  if (!program) return fail("docker CLI not found");
  return provision_with(creds,
                        {*program, "exec", "-i", std::string(kContainer), "psql", "-U", "zindo",
                         "-d", "zindo_kg", "-v", "ON_ERROR_STOP=1", "-q"},
                        {});
}

EngineForm engine_form() {
  if (cluster_exists()) return EngineForm::Cluster;
  fs::path dir = graph_dir();
  std::string recorded;
  std::ifstream(dir / "engine") >> recorded;
  // An engine from before the record: only the Docker form writes a compose file, and a
  // runtime URL beside it means a volume was provisioned (a failed first try leaves none).
  std::error_code ec;
  if (recorded == "docker" ||
      (fs::exists(dir / "docker-compose.yml", ec) && fs::exists(dir / "runtime-url", ec)))
    return EngineForm::Docker;
  DockerState state = docker_state();
  if (state == DockerState::Ready) return EngineForm::Docker;
  // Where the cluster cannot run, Docker's own advice is the way forward.
  if (state != DockerState::Missing && !cluster_blocker().empty()) return EngineForm::Docker;
  return EngineForm::Cluster;
}

Result<void> up() {
  fs::path dir = graph_dir();
  auto lock = ZTRY(lock_engine(dir));
  if (engine_form() == EngineForm::Docker) return docker_up(dir);
  auto creds = ZTRY(credentials_in(dir));
  return cluster_up(creds);
}

Result<void> down() {
  fs::path dir = graph_dir();
  auto lock = ZTRY(lock_engine(dir));
  if (engine_form() == EngineForm::Docker) return docker_down(dir);
  return cluster_down();
}

GraphStatus status(const std::optional<std::string>& key) {
  std::string k = key.value_or(std::string(kLocalKey));
  GraphStatus s;
  auto url = resolved_url(k);
  DockerState state = DockerState::Missing;
  if (auto program = docker_program()) {
    s.docker_cli = core::utf8_lossy(*program);
    state = docker_state();
    s.docker_ready = state == DockerState::Ready;
    if (s.docker_ready) {
      auto r = docker({"inspect", "--format", "{{.State.Running}}", std::string(kContainer)});
      s.container_running = r && r->status == 0 && trimmed(r->out) == "true";
    }
  }
  s.engine = engine_form();
  if (s.engine == EngineForm::Docker) {
    s.engine_running = s.container_running;
    if (std::string advice = docker_advice(state); !advice.empty()) s.engine_advice = advice;
  } else if (std::string blocker = cluster_blocker(); !blocker.empty()) {
    s.engine_advice = blocker;
  } else {
    s.engine_running = cluster_running(*pg_install());
  }
  s.db_reachable = url && !url->empty() && db_authenticated(*url);
  s.mcp_binary = find_mcp_binary();
  s.kg_url = is_local_key(k) ? std::string() : url.value_or(std::string());
  return s;
}

core::OrderedJson to_json(const GraphStatus& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["docker_cli"] = s.docker_cli ? core::OrderedJson(*s.docker_cli) : core::OrderedJson(nullptr);
  j["docker_ready"] = s.docker_ready;
  j["container_running"] = s.container_running;
  j["db_reachable"] = s.db_reachable;
  j["mcp_binary"] = s.mcp_binary ? core::OrderedJson(*s.mcp_binary) : core::OrderedJson(nullptr);
  j["kg_url"] = s.kg_url;
  j["engine"] = s.engine == EngineForm::Docker ? "docker" : "postgres";
  j["engine_running"] = s.engine_running;
  j["engine_advice"] =
      s.engine_advice ? core::OrderedJson(*s.engine_advice) : core::OrderedJson(nullptr);
  return j;
}

}  // namespace zindo::desktop::graph
