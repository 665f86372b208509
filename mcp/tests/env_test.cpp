/*
 * Checks which graph URLs are accepted, how environment variables are read, and which identity
 * members are filled into arguments. The URL and identity tests walk tables of input and expected
 * text. Tests that change variables do it through ScopedEnv, because the environment belongs to
 * the whole process and a leftover value would reach later tests.
 */
#include "mcp/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "mcp/config.hpp"

namespace zindo::mcp {
namespace {

// Sets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* k, const char* v) {
    // Only the first change of a name saves its old value. A later save would keep a value the
    // test itself had set, such as the blanks given to ZINDO_AGENT_NAME below.
    if (!saved_.count(k)) {
      const char* old = std::getenv(k);
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      setenv(k, v, 1);
    } else {
      unsetenv(k);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, so it is removed rather than set to "".
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ValidateUrl, AcceptsOnlyPlainPostgresUris) {
  const char* bad = "Graph connection must be a nonempty PostgreSQL URL";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  postgres://u@h/db\n", "postgres://u@h/db"},
      {"\u00a0postgresql://h/db\u3000", "postgresql://h/db"},
      {"postgres://", "postgres://"},
      {"POSTGRES://h/db", bad},
      {"mysql://h/db", bad},
      {"host=h dbname=db", bad},
      {"   ", bad},
      {"", bad},
      {"postgres://h/d\tb", bad},
      {"postgres://h/db\x7f", bad},
      {"postgres://h/db\u0085x", bad},
  };
  // `out` holds either the trimmed URL or the error message, so one comparison covers both
  // outcomes. Outer whitespace goes, U+00A0 and U+3000 included, while a control character inside
  // the URL refuses it.
  for (const auto& c : cases) {
    auto r = validate_url(c.in);
    EXPECT_EQ(r ? *r : r.error().message, c.out) << c.in;
  }
}

TEST(Var, FallsBackToTheKestomarTwin) {
  ScopedEnv env;
  env.set("ZINDO_AGENT_NAME", "");
  env.set("KESTOMAR_AGENT_NAME", "legacy");
  EXPECT_EQ(var("ZINDO_AGENT_NAME"), "legacy");
  env.set("ZINDO_AGENT_NAME", "  ");
  EXPECT_EQ(var("ZINDO_AGENT_NAME"), "  ") << "blanks count as set";
  // With the twin still set, the fallback could supply "legacy" and hide how the invalid bytes are
  // read.
  env.set("KESTOMAR_AGENT_NAME", nullptr);
  env.set("ZINDO_AGENT_NAME", "\xff");
  EXPECT_EQ(var("ZINDO_AGENT_NAME"), std::nullopt) << "not UTF-8 reads as unset";
  env.set("OTHER_X", nullptr);
  EXPECT_EQ(var("OTHER_X"), std::nullopt);
}

TEST(IdentityDefaults, FillsOnlyAbsentMembers) {
  ScopedEnv env;
  env.set("ZINDO_WORKSPACE_ID", "ws-env");
  // With no agent name under either prefix, agent_id comes from the pane, hence "pane-7" in the
  // first case. The team is unset under both prefixes, so no team_id appears.
  env.set("ZINDO_AGENT_NAME", "");
  env.set("KESTOMAR_AGENT_NAME", nullptr);
  env.set("ZINDO_PANE_ID", "pane-7");
  env.set("ZINDO_ORG_ID", "org");
  env.set("ZINDO_TEAM_ID", nullptr);
  env.set("KESTOMAR_TEAM_ID", nullptr);
  env.set("ZINDO_PERSON_ID", "p");
  env.set("ZINDO_PERSON_NAME", "Ann");
  env.set("ZINDO_REPO_ID", "r-key");
  env.set("ZINDO_REPO_NAME", "repo");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"label":"x"})",
       R"({"agent_id":"pane-7","label":"x","org_id":"org","person_id":"p","person_name":"Ann",)"
       R"("repo_key":"r-key","repo_name":"repo","workspace_id":"ws-env"})"},
      {R"({"scope":"global","workspace_id":"mine","agent_id":null,"org_id":"","person_id":1,)"
       R"("person_name":"B","repo_key":"k","repo_name":"n"})",
       R"({"agent_id":null,"org_id":"","person_id":1,"person_name":"B","repo_key":"k",)"
       R"("repo_name":"n","scope":"global","workspace_id":"global"})"},
      {R"({"scope":"GLOBAL","workspace_id":null,"agent_id":"a","org_id":"o","person_id":"p",)"
       R"("person_name":"B","repo_key":"k","repo_name":"n"})",
       R"({"agent_id":"a","org_id":"o","person_id":"p","person_name":"B","repo_key":"k",)"
       R"("repo_name":"n","scope":"GLOBAL","workspace_id":null})"},
      {R"([1,2])", R"([1,2])"},
      {R"(null)", R"(null)"},
  };
  // A member that is present stays, even as null, "" or a number. The exception is scope "global",
  // which turns workspace_id "mine" into "global"; "GLOBAL" does not. Both argument types must
  // give the same text.
  for (const auto& c : cases) {
    auto j = core::Json::parse(c.in);
    apply_identity_defaults(j);
    EXPECT_EQ(j.dump(), c.out) << c.in;
    auto a = *kg::ArgValue::parse(c.in);
    apply_identity_defaults(a);
    EXPECT_EQ(a.to_json().dump(), c.out) << c.in << " as read for the records";
  }
}

}  // namespace
}  // namespace zindo::mcp
