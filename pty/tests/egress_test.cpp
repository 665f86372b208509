#include "pty/egress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"
#include "pty/container.hpp"
#include "pty/tests/docker_support.hpp"

namespace zindo::pty::egress {
namespace {

namespace fs = std::filesystem;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::write_file;

// Masking with 07777 drops the file type but keeps setuid, setgid and sticky along with the
// permissions, so a comparison with 0600 also shows that none of those three is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Records what the egress module logs.
class LogCapture {
 public:
  // The installed handler holds `this`, so the object must stay alive for as long as the handler
  // is installed. Only one capture can be in place at a time, since a second init replaces the
  // first handler.
  LogCapture() {
    core::log::init(*core::log::Filter::parse("zindo_pty=debug"),
                    [this](const core::log::Record& r) {
                      std::lock_guard lock(m_);
                      messages_.push_back(r.message);
                    });
  }
  // The destructor body runs before the members are destroyed, so the handler is replaced while m_
  // and messages_ still exist.
  ~LogCapture() { core::log::init(core::log::Filter{}, nullptr); }
  // Returns a copy made under the lock, so the caller can walk it while the handler goes on
  // appending.
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

TEST(EgressPolicy, OnlyAMissingFileMeansUnrestricted) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool restrict;
    const char* logged;  // start of the expected error message, or "" for none
  };
  // Apart from a missing file, only an object holding exactly one boolean `restrict` is accepted;
  // blanks around it do no harm. The string, extra key, duplicate and trailing rows all contain
  // the word false and still come out restricted. The last row is reported as a read error, not as
  // an invalid policy.
  const Case cases[] = {
      {"absent", std::nullopt, false, ""},
      {"off", R"({"restrict":false})", false, ""},
      {"on", "{\"restrict\":true}\n", true, ""},
      {"spaced", " { \"restrict\" : false } ", false, ""},
      {"empty", "", true, "invalid egress policy: "},
      {"empty object", "{}", true, "invalid egress policy: "},
      {"string", R"({"restrict":"false"})", true, "invalid egress policy: "},
      {"extra key", R"({"restrict":false,"x":1})", true, "invalid egress policy: "},
      {"duplicate", R"({"restrict":true,"restrict":false})", true, "invalid egress policy: "},
      {"trailing", R"({"restrict":false} x)", true, "invalid egress policy: "},
      {"array", "[false]", true, "invalid egress policy: "},
      {"not utf-8", "{\"restrict\":false}\xff", true, "cannot read egress policy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No content and empty content are different cases: the first leaves the file missing
    // (unrestricted), the second creates an empty file (restricted, with an error).
    if (c.content) write_file(dir.path() / "egress.json", *c.content);
    LogCapture logs;
    EXPECT_EQ(policy(dir.path()), c.restrict);
    auto messages = logs.messages();
    // Tests the first character: for "" that is the terminating zero, which selects the branch
    // that expects no message.
    if (*c.logged) {
      // Fatal on a mismatch, because messages[0] is read next.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with(c.logged)) << messages[0];
      EXPECT_TRUE(messages[0].ends_with("; failing closed")) << messages[0];
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(EgressPolicy, UnreadableOrUnknownFailsClosed) {
  {
    LogCapture logs;
    // No data folder is known here, which is treated like an unreadable policy and not like a
    // missing file.
    EXPECT_TRUE(policy(std::nullopt));
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_TRUE(logs.messages()[0].starts_with("egress policy read before the shared data"));
  }
  TempDir dir;
  // A dangling link is not "no file": somebody put something there.
  fs::create_symlink(dir.path() / "gone.json", dir.path() / "egress.json");
  EXPECT_TRUE(policy(dir.path()));
  fs::remove(dir.path() / "egress.json");
  // A folder under the file's name exists but cannot be read as text, so it must restrict as well.
  // The link has to be removed first to free the name.
  fs::create_directory(dir.path() / "egress.json");
  EXPECT_TRUE(policy(dir.path()));
}

TEST(EgressPolicy, SetPolicyWritesAPrivateFileThatReadsBack) {
  TempDir dir;
  // This folder does not exist yet, so the first write has to create it.
  fs::path data = dir.path() / "data";
  ASSERT_TRUE(set_policy(true, data));
  EXPECT_EQ(read_file(data / "egress.json"), "{\"restrict\":true}\n");
  EXPECT_EQ(mode_of(data / "egress.json"), 0600u);
  EXPECT_TRUE(policy(data));
  // The second write goes over an existing file, so both creating and replacing are covered.
  ASSERT_TRUE(set_policy(false, data));
  EXPECT_EQ(read_file(data / "egress.json"), "{\"restrict\":false}\n");
  EXPECT_FALSE(policy(data));

  auto none = set_policy(true, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "shared data dir not set");
  EXPECT_EQ(write_allow_file("x", std::nullopt).error().message, "shared data dir not set");
}

// The stored text ends in one line feed: "" becomes "\n", "a.example.com" gains one, and
// "b.example.com\n" stays as it is.
TEST(EgressAllowFile, StoredWithAFinalLineFeed) {
  TempDir dir;
  fs::path data = dir.path() / "new";
  EXPECT_EQ(read_allow_file(data), "");  // missing
  ASSERT_TRUE(write_allow_file("", data));
  EXPECT_EQ(read_file(data / "egress-allow.txt"), "\n");
  ASSERT_TRUE(write_allow_file("a.example.com", data));
  EXPECT_EQ(read_allow_file(data), "a.example.com\n");
  ASSERT_TRUE(write_allow_file("b.example.com\n", data));
  EXPECT_EQ(read_allow_file(data), "b.example.com\n");
  EXPECT_EQ(mode_of(data / "egress-allow.txt"), 0600u);
  // The byte 0xff is not valid UTF-8, and the reader then answers "" as it does for a missing
  // file. An empty text adds no rules, so effective_allowlist would give just the defaults.
  write_file(data / "egress-allow.txt", "bad\xff\n");
  EXPECT_EQ(read_allow_file(data), "");
  EXPECT_EQ(read_allow_file(std::nullopt), "");
}

TEST(EgressPolicy, AnswerOfThePolicyCommands) {
  TempDir dir;
  ASSERT_TRUE(write_allow_file("*.Example.com", dir.path()));
  // With no policy file, `restrict` is false even though an allow file exists. The allow file is
  // reported as stored, with its capitals and "*." intact, and the defaults come in their own
  // order, not sorted.
  EXPECT_EQ(to_json(current_policy(dir.path())).dump(),
            R"({"restrict":false,"allow_file":"*.Example.com\n","defaults":[".anthropic.com",)"
            R"("claude.ai",".openai.com","chatgpt.com",".opencode.ai","models.dev"]})");
  ASSERT_TRUE(set_policy(true, dir.path()));
  EXPECT_TRUE(current_policy(dir.path()).restrict);
}

TEST(EgressAllowList, RuleParsing) {
  // The first row shows the whole path: the comment and the blanks go, letters become lower case,
  // and "*.example.com" is stored as ".example.com". One final dot is dropped, so "example.com."
  // is accepted, but "com." is left without an inner dot and is refused like "localhost". Ports,
  // inner blanks, empty labels and non-ASCII letters give no rule.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  *.Example.COM   # work proxy", ".example.com"},
      {"api.github.com", "api.github.com"},
      {".pypi.org\r", ".pypi.org"},
      {"registry.npmjs.org#comment", "registry.npmjs.org"},
      {"a-b.c-d.io", "a-b.c-d.io"},
      {"10.1.2.3", "10.1.2.3"},
      {"localhost", std::nullopt},
      {".", std::nullopt},
      {"*.", std::nullopt},
      {"example.com.", "example.com"},
      {"*.Example.com.", ".example.com"},
      {"com.", std::nullopt},
      {"..", std::nullopt},
      {"a..", std::nullopt},
      {"a..b", std::nullopt},
      {"..x", std::nullopt},
      {".a..b.com", std::nullopt},
      {"*..example.com", std::nullopt},
      {"example.com..", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"ex\xc3\xa4mple.com", std::nullopt},
      {"*.*.example.com", std::nullopt},
      {"example.com:443", std::nullopt},
      {"# only a comment", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_rule(line), want) << line;
}

TEST(EgressAllowList, EffectiveListIsSortedAndUnique) {
  // Two lines repeat defaults, zeta appears twice, and the note and the bad name yield nothing, so
  // six defaults and two new names make eight entries. A '.' sorts before letters, which puts the
  // whole-domain rules first.
  auto list = effective_allowlist(
      "zeta.example.com\n*.anthropic.com\nclaude.ai\r\n# note\nbad name\nAlpha.Example.com\n"
      "zeta.example.com");
  std::vector<std::string> want = {".anthropic.com",    ".openai.com",     ".opencode.ai",
                                   "alpha.example.com", "chatgpt.com",     "claude.ai",
                                   "models.dev",        "zeta.example.com"};
  EXPECT_EQ(list, want);
  EXPECT_EQ(defaults().size(), 6u);
  // defaults() is not in sorted order itself, so the list must be sorted even when the user adds
  // nothing.
  auto only_defaults = effective_allowlist("");
  EXPECT_EQ(only_defaults.size(), 6u);
  EXPECT_TRUE(std::is_sorted(only_defaults.begin(), only_defaults.end()));
}

TEST(EgressNames, ProxyEnvAndLabelsFollowTheWorkspaceHash) {
  // FNV-1a 64 of "ws-1", computed here without the library's helper.
  uint64_t h = 0xcbf29ce484222325ull;
  // The cast keeps a byte above 0x7f from being sign-extended into the upper bits before the xor;
  // the product wraps modulo 2^64, as FNV requires.
  for (char c : std::string("ws-1")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  // Sixteen hex digits and the terminating zero; %016llx keeps leading zeros, so the names have a
  // fixed length.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(network_name("ws-1"), std::string("zindo-jail-") + hex);
  EXPECT_EQ(proxy_name("ws-1"), std::string("zindo-egress-") + hex);

  auto env = proxy_env("ws-1");
  ASSERT_EQ(env.size(), 6u);
  std::string url = std::string("http://zindo-egress-") + hex + ":3128";
  EXPECT_EQ(env[0], std::make_pair(std::string("HTTP_PROXY"), url));
  EXPECT_EQ(env[3], std::make_pair(std::string("https_proxy"), url));
  EXPECT_EQ(env[5],
            std::make_pair(std::string("no_proxy"), std::string("localhost,127.0.0.1,::1")));

  // The label hashes the parsed rules joined by commas, not the file text, so a final line feed
  // does not change it while another host does.
  auto rules = effective_allowlist("a.example.com");
  EXPECT_EQ(allow_label(rules), allow_label(effective_allowlist("a.example.com\n")));
  EXPECT_NE(allow_label(rules), allow_label(effective_allowlist("b.example.com")));
  EXPECT_EQ(allow_label({"a", "b"}), core::fnv1a64_hex("a,b"));
}

// Runs shell text with /bin/sh; its standard output and exit status.
container::RunOutput sh(const std::string& script) {
  // The added echo runs only if the script falls through to its end, so "reached" in the output
  // means the pane would have gone on to launch.
  return container::run("/bin/sh", {"-c", script + "echo reached"});
}

TEST(EgressEnsure, CreatesTheNetworkAndStartsALabelledProxyOnce) {
  testing::FakeDocker docker;
  // A failing inspect tells the script that the network is missing, which is what makes it create
  // one.
  docker.answer("network-inspect", 1);
  auto rules = effective_allowlist("a.example.com");
  std::string script =
      ensure_script(docker.program().string(), "zindo-sandbox:0000abcd", "ws-1", rules);
  auto first = sh(script);
  ASSERT_TRUE(first.ok()) << first.out;
  // An exact match: on success the setup prints nothing of its own into the pane.
  EXPECT_EQ(first.out, "reached\n");
  EXPECT_EQ(docker.calls_of({"network", "create", "--internal", network_name("ws-1")}).size(), 1u);
  auto runs = docker.calls_of({"run", "-d"});
  ASSERT_EQ(runs.size(), 1u);
  const auto& r = runs[0];
  auto has = [&](const std::string& s) { return std::find(r.begin(), r.end(), s) != r.end(); };
  EXPECT_TRUE(has("zindo.egress-allow=" + allow_label(rules)));
  EXPECT_TRUE(has("zindo.egress-image=zindo-sandbox:0000abcd"));
  EXPECT_TRUE(has("ZINDO_EGRESS_PORT=3128"));
  EXPECT_TRUE(
      has("ZINDO_EGRESS_ALLOW=.anthropic.com,.openai.com,.opencode.ai,a.example.com,"
          "chatgpt.com,claude.ai,models.dev"));
  // Docker takes what follows the image name as the container's command, so the options and labels
  // must come before these three arguments.
  EXPECT_EQ(
      std::vector<std::string>(r.end() - 3, r.end()),
      (std::vector<std::string>{"zindo-sandbox:0000abcd", "node", "/etc/zindo/egress-proxy.js"}));
  // The jail network is created with --internal and has no route out; joining `bridge` gives the
  // proxy its way to the outside.
  EXPECT_EQ(docker.calls_of({"network", "connect", "bridge", proxy_name("ws-1")}).size(), 1u);

  // Same list and image: the running proxy is kept.
  ASSERT_TRUE(sh(script).ok());
  EXPECT_EQ(docker.calls_of({"run", "-d"}).size(), 1u);
  // A changed list replaces it.
  auto changed = ensure_script(docker.program().string(), "zindo-sandbox:0000abcd", "ws-1",
                               effective_allowlist("b.example.com"));
  ASSERT_TRUE(sh(changed).ok());
  EXPECT_EQ(docker.calls_of({"run", "-d"}).size(), 2u);
  // Recorded calls add up over the three script runs: two starts and two removals.
  EXPECT_EQ(docker.calls_of({"rm", "-f", proxy_name("ws-1")}).size(), 2u);
}

TEST(EgressEnsure, FailuresStopThePane) {
  {
    testing::FakeDocker docker;
    docker.flag("proxy-vanishes");
    auto out = sh(ensure_script(docker.program().string(), "img", "ws-1", defaults()));
    // The exact text below has no "reached", so the script exited before the launch.
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out,
              "zindo secure mode: the egress proxy would not start; the agent was not launched.\n");
  }
  {
    testing::FakeDocker docker;
    docker.answer("network-connect", 1);  // no way out: the proxy is removed again
    auto out = sh(ensure_script(docker.program().string(), "img", "ws-1", defaults()));
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.out.find("the egress proxy would not start"), std::string::npos);
  }
  {
    testing::FakeDocker docker;
    // The inspect has to fail first, or the script would have no reason to try the create that
    // fails here.
    docker.answer("network-inspect", 1);
    docker.answer("network-create", 1);
    auto out = sh(ensure_script(docker.program().string(), "img", "ws-1", defaults()));
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "zindo secure mode: could not create the restricted network.\n");
  }
}

TEST(EgressReaper, RemovesProxiesWhoseNetworkHasNoPane) {
  testing::FakeDocker docker;
  const std::vector<std::string> proxy = {"zindo.egress-proxy=1"};
  // The fields are id, name, labels, networks and running. Each proxy sits on `bridge` and on its
  // own jail network, and pane-b is what keeps p-busy in use.
  docker.add({"p-idle", "zindo-egress-a", proxy, {"bridge", "zindo-jail-a"}});
  docker.add({"p-busy", "zindo-egress-b", proxy, {"bridge", "zindo-jail-b"}});
  docker.add({"pane-b", "zindo-pane", {"zindo.secure-pane=1"}, {"zindo-jail-b"}});
  docker.add({"p-stopped", "zindo-egress-c", proxy, {"bridge", "zindo-jail-c"}, false});
  docker.add({"p-nonet", "zindo-egress-d", proxy, {"bridge"}});
  reap_orphan_proxies(docker.program().string());
  EXPECT_FALSE(docker.exists("p-idle"));
  EXPECT_FALSE(docker.exists("p-stopped"));
  EXPECT_TRUE(docker.exists("p-busy"));
  EXPECT_TRUE(docker.exists("pane-b"));
  EXPECT_TRUE(docker.exists("p-nonet"));  // no network of its own: skipped
  // Reaping a proxy also removes its jail network, while the network that still holds a pane is
  // left alone.
  EXPECT_EQ(docker.calls_of({"network", "rm", "zindo-jail-a"}).size(), 1u);
  EXPECT_EQ(docker.calls_of({"network", "rm", "zindo-jail-b"}).size(), 0u);
}

}  // namespace
}  // namespace zindo::pty::egress
