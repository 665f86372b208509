#include "pty/container.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/util.hpp"
#include "pty/egress.hpp"
#include "pty/image.hpp"
#include "pty/tests/docker_support.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty::container {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::FakeDocker;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::TempHome;
using zindo::testing::write_file;

using Args = std::vector<std::string>;

bool contains(const Args& args, const std::string& text) {
  return std::find(args.begin(), args.end(), text) != args.end();
}
// The argument after the first `flag` whose value satisfies `pred`.
std::vector<std::string> values_of(const Args& args, const std::string& flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}

// FNV-1a 64 in 16 hex digits, computed here without the library's helper.
std::string independent_hash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

RunOptions options(const std::string& pane, const std::string& ws = "ws-1") {
  RunOptions o;
  o.container_name = container_name(pane);
  o.image = "zindo-sandbox:12345678";
  o.cmd = "claude";
  o.launch_line = "printf x; claude";
  o.workspace_id = ws;
  o.pane_id = pane;
  return o;
}

void git(const fs::path& dir, const Args& args) {
  Args full = {"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto r = run("/usr/bin/git", full);
  ASSERT_TRUE(r.ok()) << "git failed";
}

// --- Finding docker and its status ------------------------------------------------------

TEST(DockerPath, FirstAbsolutePathEntryThenFallbacks) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "docker");  // a folder, not a program
  write_file(dir.path() / "b" / "docker", "");
  write_file(dir.path() / "c" / "docker", "");
  write_file(dir.path() / "fallback", "");
  std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
              c = (dir.path() / "c").string();
  std::vector<fs::path> fallbacks = {dir.path() / "missing", dir.path() / "fallback"};
  EXPECT_EQ(find_docker(a + ":" + b + ":" + c, fallbacks), dir.path() / "b" / "docker");
  EXPECT_EQ(find_docker(a, fallbacks), dir.path() / "fallback");
  EXPECT_EQ(find_docker(std::nullopt, fallbacks), dir.path() / "fallback");
  EXPECT_EQ(find_docker(a, {}), std::nullopt);
  // A relative entry is never searched, even when the current folder has a docker.
  auto old = fs::current_path();
  fs::current_path(dir.path() / "c");
  EXPECT_EQ(find_docker(std::string(":.:") + "c", {}), std::nullopt);
  fs::current_path(old);

  FakeDocker fake;
  EXPECT_EQ(docker_path(), fake.program());
}

TEST(DockerStatus, ReportsEachStepAsFarAsItGets) {
  auto none = status_with(std::nullopt);
  EXPECT_FALSE(none.status.available || none.status.daemon_running || none.status.image_ready);
  EXPECT_EQ(none.image, image::image_tag());
  EXPECT_EQ(status_json(none.status).dump(),
            R"({"available":false,"daemon_running":false,"image_ready":false})");

  FakeDocker docker;
  docker.answer("version", 1);
  auto down = status_with(docker.program());
  EXPECT_TRUE(down.status.available);
  EXPECT_FALSE(down.status.daemon_running);
  EXPECT_FALSE(down.status.image_ready);
  EXPECT_TRUE(docker.calls_of({"image"}).empty());  // not asked while the daemon is down

  docker.answer("version", 0);
  docker.answer("image", 1);
  auto no_image = status_with(docker.program());
  EXPECT_TRUE(no_image.status.daemon_running);
  EXPECT_FALSE(no_image.status.image_ready);
  EXPECT_EQ(docker.calls_of({"image", "inspect", image::image_tag()}).size(), 1u);
  EXPECT_EQ(docker.calls_of({"version", "--format", "{{.Server.Version}}"}).size(), 2u);

  docker.answer("image", 0);
  EXPECT_EQ(status_json(status_with(docker.program()).status).dump(),
            R"({"available":true,"daemon_running":true,"image_ready":true})");
  EXPECT_EQ(container_status().dump(),
            R"({"available":true,"daemon_running":true,"image_ready":true})");
}

// --- Names ------------------------------------------------------------------------------

TEST(ContainerNames, FromPaneAndWorkspaceIds) {
  std::string long_id(80, 'a');
  for (std::size_t i = 0; i < long_id.size(); ++i) long_id[i] = "abcdefghij"[i % 10];
  EXPECT_EQ(container_name("ab_c.d-e"), "zindo-abcd-e");
  EXPECT_EQ(container_name(long_id), "zindo-" + long_id.substr(0, 24));
  EXPECT_EQ(hook_log_stem(long_id), long_id.substr(0, 64));
  EXPECT_EQ(container_name("_._"), "zindo-");
  EXPECT_EQ(hook_log_stem("../x/\xc3\xa9"), "x");

  const std::string h = independent_hash("ws-1");
  EXPECT_EQ(home_volume("ws-1"), "zindo-sandbox-home-" + h);
  EXPECT_EQ(egress::network_name("ws-1"), "zindo-jail-" + h);
  TempHome home;
  EXPECT_EQ(secure_transcripts_dir("ws-1"),
            home.path() / ".claude" / "projects" / ("zindo-secure-" + h));
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(secure_transcripts_dir("ws-1"), std::nullopt);
}

// --- docker run arguments ---------------------------------------------------------------

TEST(RunArgs, FixedHeadThenEverythingElseByFileOrName) {
  TempHome home;
  EnvVar k1("ANTHROPIC_API_KEY", "sk-ant-secret");
  EnvVar k2("ANTHROPIC_MODEL", "");  // set but empty: not passed
  EnvVar k3("OPENAI_API_KEY", "sk-openai-secret");
  EnvVar k4("ANTHROPIC_BASE_URL", std::nullopt);
  auto o = options("pane-1");
  o.env = {{"CLAUDE_CODE_NO_FLICKER", "1"},
           {"MY_TOKEN", "tok-secret"},
           {"zindo_launch", "dropped"},
           {"ZINDO_LAUNCHER", "kept"},
           {"MY_TOKEN", "tok-secret-2"}};
  auto r = run_args(o);
  ASSERT_TRUE(r) << r.error().message;
  const Args& a = r->args;
  const std::string pid = std::to_string(::getpid());
  const Args head = {"run",
                     "--rm",
                     "-it",
                     "--init",
                     "--name",
                     "zindo-pane-1",
                     "--hostname",
                     "zindo-sandbox",
                     "--label",
                     "zindo.secure-pane=1",
                     "--label",
                     "zindo.owner-pid=" + pid,
                     "--cap-drop",
                     "ALL",
                     "--security-opt",
                     "no-new-privileges",
                     "--pids-limit",
                     "4096",
                     "-v",
                     "zindo-sandbox-home-" + independent_hash("ws-1") + ":/home/node",
                     "--env-file",
                     "/dev/fd/3"};
  ASSERT_GE(a.size(), head.size());
  EXPECT_EQ(Args(a.begin(), a.begin() + head.size()), head);
  EXPECT_EQ(a.back(), "zindo-sandbox:12345678");
  EXPECT_FALSE(contains(a, "--network"));

  // No value of the environment or the launch line is on the command line.
  for (const auto& arg : a) {
    EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("printf x"), std::string::npos) << arg;
  }
  auto named = values_of(a, "-e");
  for (const auto& n : named) EXPECT_EQ(n.find('='), std::string::npos) << n;
  EXPECT_EQ(named, (Args{"ANTHROPIC_API_KEY", "ZINDO_LAUNCH", "KESTOMAR_LAUNCH"}));

  EXPECT_EQ(r->env_file,
            "TERM=xterm-256color\nCLAUDE_CODE_NO_FLICKER=1\nZINDO_LAUNCHER=kept\n"
            "MY_TOKEN=tok-secret-2\nZINDO_PANE_ID=pane-1\nKESTOMAR_PANE_ID=pane-1\n"
            "ZINDO_WORKSPACE_ID=ws-1\nKESTOMAR_WORKSPACE_ID=ws-1\n");
  EXPECT_EQ(r->client_env,
            (Env{{"ZINDO_LAUNCH", "printf x; claude"}, {"KESTOMAR_LAUNCH", "printf x; claude"}}));
}

TEST(RunArgs, CredentialsEachAgentGets) {
  TempHome home;
  const Args all = {"ANTHROPIC_API_KEY",        "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                    "ANTHROPIC_CUSTOM_HEADERS", "ANTHROPIC_MODEL",      "OPENAI_API_KEY",
                    "OPENAI_BASE_URL",          "OPENAI_MODEL"};
  std::vector<std::unique_ptr<EnvVar>> set;
  for (const auto& name : all) set.push_back(std::make_unique<EnvVar>(name.c_str(), "v-" + name));
  const std::pair<const char*, Args> cases[] = {
      {"claude", Args(all.begin(), all.begin() + 5)},
      {"codex", Args(all.begin() + 5, all.end())},
      {"opencode", all},
      {"pi", all},
      {"Claude", all},  // exact names only
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    auto o = options("p");
    o.cmd = cmd;
    auto r = run_args(o);
    ASSERT_TRUE(r);
    auto named = values_of(r->args, "-e");
    named.resize(named.size() - 2);  // the launch line comes last
    EXPECT_EQ(named, want);
    EXPECT_EQ(r->env_file.find("v-"), std::string::npos);
    EXPECT_TRUE(r->client_env.size() == 2);  // only the launch line: credentials are inherited
  }
}

TEST(RunArgs, RestrictedPanesJoinTheJailNetworkWithProxyVariables) {
  TempHome home;
  auto o = options("p", "ws-1");
  o.restrict = true;
  o.env = {{"HTTPS_PROXY", "http://elsewhere:1"}};  // a later setting wins, as on the host
  auto r = run_args(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(values_of(r->args, "--network"), Args{"zindo-jail-" + independent_hash("ws-1")});
  std::string url = "http://zindo-egress-" + independent_hash("ws-1") + ":3128";
  EXPECT_NE(r->env_file.find("\nHTTP_PROXY=" + url + "\nhttp_proxy=" + url + "\n"),
            std::string::npos);
  EXPECT_NE(r->env_file.find("\nno_proxy=localhost,127.0.0.1,::1\n"), std::string::npos);
  EXPECT_NE(r->env_file.find("\nHTTPS_PROXY=http://elsewhere:1\n"), std::string::npos);
  EXPECT_EQ(r->env_file.find("HTTPS_PROXY=" + url), std::string::npos);
}

TEST(RunArgs, GitIdentityFromTheUserSectionOnly) {
  TempHome home;
  write_file(
      home.path() / ".gitconfig",
      "[core]\n\tname = not-this\n[user]\r\n\tname = Ann Example\r\n\temail=ann@x.org\n"
      "\tname = Ann B. Example\n[user \"work\"]\n\temail = work@x.org\n[alias]\n\tname = no\n");
  auto r = run_args(options("p"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->env_file.find("GIT_AUTHOR_NAME=Ann B. Example\nGIT_COMMITTER_NAME=Ann B. Example\n"
                             "GIT_AUTHOR_EMAIL=ann@x.org\nGIT_COMMITTER_EMAIL=ann@x.org\n"),
            std::string::npos)
      << r->env_file;

  write_file(home.path() / ".gitconfig", "[user \"x\"]\nname = Nobody\n");
  auto none = run_args(options("p"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->env_file.find("GIT_"), std::string::npos);
}

TEST(RunArgs, OddNamesAreLeftOutAndNothingOfThePaneReachesAHostProcess) {
  TempHome home;
  auto o = options("p");
  o.env = {{"INJECT\nZINDO_PANE_ID", "evil"},
           {"HAS SPACE", "v"},
           {"A=B", "c"},
           {"#COMMENT", "x"},
           {"1ST", "y"},
           {"", "empty"},
           {"KEPT", "fine"}};
  auto r = run_args(o);
  ASSERT_TRUE(r);
  for (const auto& line : nonblank_lines(r->env_file)) {
    auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    std::string name = line.substr(0, eq);
    EXPECT_TRUE(name == "TERM" || name == "KEPT" || name.starts_with("ZINDO_") ||
                name.starts_with("KESTOMAR_"))
        << line;
  }
  EXPECT_NE(r->env_file.find("ZINDO_PANE_ID=p\n"), std::string::npos);
  EXPECT_NE(r->env_file.find("KEPT=fine\n"), std::string::npos);
  // Only this program's own launch line is set on the docker client.
  for (const auto& [name, value] : r->client_env)
    EXPECT_TRUE(name == "ZINDO_LAUNCH" || name == "KESTOMAR_LAUNCH") << name;

  // Values an env file cannot hold refuse the launch: set on the pane's shell and docker
  // client instead, a padded LD_AUDIT was loaded into host processes.
  for (const auto& [name, value] : Env{{"LD_AUDIT", "/tmp/audit.so" + std::string(62 * 1024, ' ')},
                                       {"CR", "ends\r"},
                                       {"TWO_LINES", "a\nb"},
                                       {"BYTES", "\xff"}}) {
    o.env = {{name, value}};
    auto refused = run_args(o);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              "secure mode cannot pass the environment variable " + name +
                  " into the container: its value has a line break or a NUL, is not valid UTF-8, "
                  "or is longer than 60 KiB");
  }
}

TEST(RunArgs, MountsForFoldersRepositoriesAndLogs) {
  TempHome home;
  TempDir data;
  TempDir work;
  auto o = options("pane:1");
  o.data_dir = data.path();
  {
    // No working folder: no folder mounts, no -w, no hook masks.
    auto r = run_args(o);
    ASSERT_TRUE(r);
    auto mounts = values_of(r->args, "--mount");
    fs::path log = data.path() / "hooks.d" / "pane1.jsonl";
    EXPECT_TRUE(fs::is_regular_file(log));
    fs::path transcripts = *secure_transcripts_dir("ws-1");
    EXPECT_TRUE(fs::is_directory(transcripts));
    EXPECT_EQ(
        mounts,
        (Args{"type=bind,source=" + log.string() + ",target=/home/node/.zindo/hooks.jsonl",
              "type=bind,source=" + transcripts.string() + ",target=/home/node/.claude/projects"}));
    EXPECT_EQ(values_of(r->args, "-w"), Args{});
    EXPECT_EQ(values_of(r->args, "-v").back(), home_volume("ws-1") + ":/mnt/zindo-legacy-home:ro");
    write_file(transcripts / ".zindo-transcripts-migrated", "");
    auto after = run_args(o);
    EXPECT_EQ(values_of(after->args, "-v").size(), 1u);  // the legacy copy is not offered again
  }

  fs::path repo = work.path() / "repo, \"quoted\"";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m",
             "first"});
  fs::path wt = work.path() / "wt";
  git(repo, {"worktree", "add", "-q", wt.string()});
  fs::path empty = data.path() / "sandbox" / "empty-hooks";
  auto quoted = [](const std::string& field) {
    std::string out = "\"";
    for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  std::string canonical_repo = fs::canonical(repo).string();
  {
    // The main checkout: its own folder and a mask over its hooks, with CSV quoting.
    o.cwd = repo;
    auto r = run_args(o);
    ASSERT_TRUE(r) << r.error().message;
    auto mounts = values_of(r->args, "--mount");
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[2], "type=bind," + quoted("source=" + repo.string()) + "," +
                             quoted("target=" + repo.string()));
    EXPECT_EQ(mounts[3], "type=bind,source=" + empty.string() + "," +
                             quoted("target=" + (repo / ".git" / "hooks").string()) + ",readonly");
    EXPECT_EQ(values_of(r->args, "-w"), Args{repo.string()});
  }
  {
    // A worktree: its folder, the main checkout for the shared objects, the main hooks masked.
    o.cwd = wt;
    EXPECT_EQ(worktree_main_repo(wt), fs::path(canonical_repo));
    auto r = run_args(o);
    ASSERT_TRUE(r);
    auto mounts = values_of(r->args, "--mount");
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[2], "type=bind,source=" + wt.string() + ",target=" + wt.string());
    EXPECT_EQ(mounts[3], "type=bind," + quoted("source=" + canonical_repo) + "," +
                             quoted("target=" + canonical_repo));
    EXPECT_EQ(mounts[4], "type=bind,source=" + empty.string() + "," +
                             quoted("target=" + canonical_repo + "/.git/hooks") + ",readonly");
  }
  {
    fs::path bad = work.path() / "two\nlines";
    fs::create_directories(bad);
    o.cwd = bad;
    auto r = run_args(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("secure mode cannot mount the working folder"),
              std::string::npos);
  }
}

TEST(WorktreeMainRepo, OnlyAWorktreeThatPointsBack) {
  TempHome home;
  TempDir work;
  fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  EXPECT_EQ(worktree_main_repo(repo), std::nullopt);  // .git is a folder

  // A forged .git file naming another repository's worktree entry that points elsewhere.
  fs::path forged = work.path() / "forged";
  write_file(forged / ".git", "gitdir: " + (repo / ".git" / "worktrees" / "x").string() + "\n");
  write_file(repo / ".git" / "worktrees" / "x" / "gitdir", (work.path() / "other/.git").string());
  EXPECT_EQ(worktree_main_repo(forged), std::nullopt);
  write_file(repo / ".git" / "worktrees" / "x" / "gitdir", (forged / ".git").string() + "\n");
  EXPECT_EQ(worktree_main_repo(forged), fs::canonical(repo));
  write_file(forged / ".git", "gitdir: " + (repo / ".git" / "x").string());  // not worktrees/
  EXPECT_EQ(worktree_main_repo(forged), std::nullopt);

  // The home folder is never mounted as a main checkout.
  write_file(home.path() / ".git" / "worktrees" / "h" / "gitdir", (forged / ".git").string());
  write_file(forged / ".git", "gitdir: " + (home.path() / ".git" / "worktrees" / "h").string());
  EXPECT_EQ(worktree_main_repo(forged), std::nullopt);

  EXPECT_TRUE(is_root_or_home("/"));
  EXPECT_TRUE(is_root_or_home(home.path()));
  fs::create_directory_symlink(home.path(), work.path() / "link");
  EXPECT_TRUE(is_root_or_home(work.path() / "link"));
  EXPECT_FALSE(is_root_or_home(repo));
  EnvVar no_home("HOME", "");
  EXPECT_FALSE(is_root_or_home(work.path() / "link"));
}

// --- The pane script --------------------------------------------------------------------

// Runs a pane script with its env file in the environment, as spawn_container does.
RunOutput run_script(const std::string& script, const std::string& env_file) {
  EnvVar file(kEnvFileVar, env_file);
  return run("/bin/sh", {"-c", script});
}

TEST(PaneScript, LargeEnvFilesTravelInParts) {
  FakeDocker docker;
  TempHome home;
  TempDir build;
  auto o = options("p");
  for (char c : std::string("abc"))
    o.env.emplace_back(std::string("BIG_") + c, std::string(50000, c));
  auto r = run_args(o);
  ASSERT_TRUE(r);
  Env parts = env_file_parts(r->env_file);
  ASSERT_GE(parts.size(), 2u);
  std::string joined;
  for (const auto& [name, value] : parts) {
    EXPECT_LE(value.size(), 96u * 1024u);
    joined += value;
  }
  EXPECT_EQ(joined, r->env_file);
  EXPECT_EQ(parts[0].first, kEnvFileVar);
  EXPECT_EQ(parts[1].first, std::string(kEnvFileVar) + "_1");
  EXPECT_EQ(env_file_parts(""), (Env{{kEnvFileVar, ""}}));

  std::string script =
      build_pane_script(docker.program().string(), "img", build.path(), r->args, "", parts.size());
  std::vector<std::unique_ptr<EnvVar>> vars;
  for (const auto& [name, value] : parts)
    vars.push_back(std::make_unique<EnvVar>(name.c_str(), value));
  for (const auto& [name, value] : r->client_env)
    vars.push_back(std::make_unique<EnvVar>(name.c_str(), value));
  auto out = run("/bin/sh", {"-c", script});
  ASSERT_TRUE(out.ok());
  for (char c : std::string("abc"))
    EXPECT_NE(out.out.find(std::string("file BIG_") + c + "=" + std::string(50000, c) + "\n"),
              std::string::npos);
}

TEST(PaneScript, DaemonDownOrBuildFailureStopsBeforeTheAgent) {
  FakeDocker docker;
  TempDir build;
  std::string d = docker.program().string();
  std::string script = build_pane_script(d, "zindo-sandbox:1", build.path(), {"run", "img"}, "");
  docker.answer("version", 1);
  auto down = run_script(script, "");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out,
            "zindo secure mode: the Docker daemon is not running.\n"
            "Start it (sudo systemctl start docker) and reopen this pane.\n");
  zindo::testing::write_file(docker.dir() / "version.err",
                             "permission denied while trying to connect to the Docker daemon "
                             "socket at unix:///var/run/docker.sock\n");
  EXPECT_EQ(run_script(script, "").out,
            "zindo secure mode: this user may not use the Docker daemon.\n"
            "Add yourself to the docker group (sudo usermod -aG docker \"$USER\"), log in again "
            "and reopen this pane.\n");
  fs::remove(docker.dir() / "version.err");

  docker.answer("version", 0);
  docker.answer("image", 1);
  docker.answer("build", 1);
  auto failed = run_script(script, "");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out,
            "zindo secure mode: building the sandbox image (first run only, a few minutes)...\n\n"
            "fake build of " +
                build.path().string() +
                "\n\nSandbox image build failed; the agent was not started.\n");
  EXPECT_EQ(docker.calls_of({"build", "-t", "zindo-sandbox:1", build.path().string()}).size(), 1u);
  EXPECT_TRUE(docker.calls_of({"run"}).empty());
}

TEST(PaneScript, HandsTheEnvFileToDockerOnADescriptor) {
  FakeDocker docker;
  TempHome home;
  TempDir build;
  auto o = options("pane-1");
  o.env = {{"MY_TOKEN", "tok 'secret' $HOME"}};
  auto r = run_args(o);
  ASSERT_TRUE(r);
  std::string d = docker.program().string();
  std::string prelude = owner_repair_script(d, o.image, o.workspace_id);
  std::string script = build_pane_script(d, o.image, build.path(), r->args, prelude);
  EXPECT_EQ(script.find("secret"), std::string::npos);
  std::vector<std::unique_ptr<EnvVar>> client;
  for (const auto& [name, value] : r->client_env)
    client.push_back(std::make_unique<EnvVar>(name.c_str(), value));
  auto out = run_script(script, r->env_file);
  ASSERT_TRUE(out.ok()) << out.out;
  EXPECT_NE(out.out.find("fake pane run\n"), std::string::npos);
  EXPECT_NE(out.out.find("file MY_TOKEN=tok 'secret' $HOME\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("file ZINDO_PANE_ID=pane-1\n"), std::string::npos);
  EXPECT_NE(out.out.find("name ZINDO_LAUNCH=printf x; claude\n"), std::string::npos);
  for (const auto& call : docker.calls())
    for (const auto& arg : call) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;

  // The ownership repair ran once and left its marker; the next prelude is empty.
  EXPECT_EQ(docker.calls_of({"run", "--rm", "-u", "root"}).size(), 1u);
  EXPECT_TRUE(fs::exists(*secure_transcripts_dir("ws-1") / ".zindo-owner-repaired"));
  EXPECT_EQ(owner_repair_script(d, o.image, o.workspace_id), "");
}

TEST(PaneScript, FailedOwnerRepairIsRetriedNextTime) {
  FakeDocker docker;
  TempHome home;
  TempDir build;
  docker.answer("owner-repair", 1);
  std::string d = docker.program().string();
  std::string prelude = owner_repair_script(d, "img", "ws-2");
  ASSERT_FALSE(prelude.empty());
  auto out = run_script(build_pane_script(d, "img", build.path(), {"run", "img"}, prelude), "");
  EXPECT_TRUE(out.ok());  // the pane still starts
  EXPECT_FALSE(fs::exists(*secure_transcripts_dir("ws-2") / ".zindo-owner-repaired"));
  EXPECT_FALSE(owner_repair_script(d, "img", "ws-2").empty());
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(owner_repair_script(d, "img", "ws-2"), "");
}

TEST(PaneScript, ProxyThatNeverAppearsStopsTheLaunch) {
  FakeDocker docker;
  TempHome home;
  TempDir build;
  docker.flag("proxy-vanishes");
  std::string d = docker.program().string();
  std::string prelude = egress::ensure_script(d, "img", "ws-1", egress::effective_allowlist(""));
  auto out = run_script(build_pane_script(d, "img", build.path(), {"run", "img"}, prelude), "");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out,
            "zindo secure mode: the egress proxy would not start; the agent was not launched.\n");
  EXPECT_TRUE(docker.calls_of({"run", "img"}).empty());
}

// --- A whole secure pane on a pseudo-terminal -------------------------------------------

TEST(SpawnContainer, RunsThePaneScriptOnATerminal) {
  FakeDocker docker;
  TempHome home;
  // The process resolves its data directory once, here in the temporary home.
  fs::path data_dir = core::paths::shared_data_dir();
  ASSERT_TRUE(egress::set_policy(true, data_dir));
  EnvVar key("ANTHROPIC_API_KEY", "sk-ant-from-desktop");
  auto spawned = spawn_container("claude", {"--model", "x y"}, 24, 80, std::nullopt,
                                 {{"MY_TOKEN", "tok-secret"}}, "pane-9", "ws-9", std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().message;
  testing::Output out{std::move(spawned->output)};
  ASSERT_TRUE(out.wait_for("fake pane run")) << out.text;
  EXPECT_EQ(testing::wait_exit(spawned->handle), 0);
  out.wait_for("\nname KESTOMAR_LAUNCH=");
  EXPECT_NE(out.text.find("file MY_TOKEN=tok-secret"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("file HTTPS_PROXY=http://zindo-egress-" + independent_hash("ws-9")),
            std::string::npos);
  EXPECT_NE(out.text.find("name ANTHROPIC_API_KEY=sk-ant-from-desktop"), std::string::npos);
  EXPECT_NE(out.text.find("name ZINDO_LAUNCH=printf"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir / "sandbox" / "Dockerfile"));
  // The restricted network and the proxy were made ready first.
  EXPECT_EQ(docker.calls_of({"run", "-d", "--name", egress::proxy_name("ws-9")}).size(), 1u);
  for (const auto& call : docker.calls())
    for (const auto& arg : call) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
}

// --- Reaping leftover pane containers ---------------------------------------------------

TEST(ReapPanes, RemovesContainersWhoseOwnerIsGone) {
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  for (bool own_only : {false, true}) {
    SCOPED_TRACE(own_only ? "owned" : "orphans");
    FakeDocker docker;
    const std::vector<std::string> pane = {"zindo.secure-pane=1"};
    auto add = [&](const std::string& id, std::optional<std::string> owner) {
      docker.add({id, "zindo-" + id, pane, {}, true, owner});
    };
    add("live", std::to_string(live));
    add("liveplus", "+" + std::to_string(live));
    add("dead", std::to_string(dead));
    add("zero", "0");
    add("negative", "4294967295");
    add("mine", std::to_string(::getpid()));
    add("nolabel", std::nullopt);  // docker prints a no-value placeholder
    add("overflow", "4294967296");
    add("junk", "12a");
    docker.add({"other", "unrelated", {"something=else"}, {}, true, "0"});
    reap_secure_panes(docker.program().string(), own_only);
    EXPECT_TRUE(docker.exists("live"));
    EXPECT_TRUE(docker.exists("liveplus"));
    EXPECT_FALSE(docker.exists("dead"));
    EXPECT_FALSE(docker.exists("zero"));
    EXPECT_FALSE(docker.exists("negative"));
    EXPECT_EQ(docker.exists("mine"), !own_only);
    EXPECT_TRUE(docker.exists("nolabel"));
    EXPECT_TRUE(docker.exists("overflow"));
    EXPECT_TRUE(docker.exists("junk"));
    EXPECT_TRUE(docker.exists("other"));
    EXPECT_EQ(docker.calls_of({"ps"}).front(), orphan_pane_list_args());
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST(ReapPanes, ListingFailureEndsThePass) {
  FakeDocker docker;
  docker.add({"zero", "zindo-zero", {"zindo.secure-pane=1"}, {}, true, "0"});
  write_file(docker.dir() / "calls", "");
  fs::remove(docker.program());
  write_file(docker.program(), "#!/bin/sh\nexit 1\n");
  ::chmod(docker.program().c_str(), 0755);
  reap_orphan_panes(docker.program().string());
  EXPECT_TRUE(docker.exists("zero"));
  reap_owned_panes((docker.dir() / "missing").string());  // cannot run at all: nothing happens
}

}  // namespace
}  // namespace zindo::pty::container
