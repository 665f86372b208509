// The Claude and Codex account meters against a loopback fake of their usage endpoints:
// the exact answers from sample payloads, the headers sent, the cache on an injected clock
// with its stale fallback, the failure texts (401, 403, 429, 503, a stall, bad payloads),
// the credentials (files, the credential store through a private Secret Service) and the
// spend samples; and the two commands through the test driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <set>

#include "desktop/claude_usage.hpp"
#include "desktop/codex_usage.hpp"
#include "desktop/tests/driver_client.hpp"
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/secret_service.hpp"

namespace zindo::testing {
namespace {

namespace fs = std::filesystem;
namespace cu = desktop::claude_usage;
namespace xu = desktop::codex_usage;
using Json = core::OrderedJson;
using namespace std::chrono_literals;

constexpr const char* kToken = "sk-ant-oat01-SecretTokenValue";

// Holds a stalled handler until the test ends (declared after the fake, so released first).
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  ~Gate() { p.set_value(); }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
};

cu::Options options_for(const FakeGitHub& fake, FakeClock& clock,
                        std::chrono::milliseconds timeout = 5s) {
  cu::Options o;
  o.endpoint = {fake.url(""), std::nullopt};
  o.timeout = timeout;
  o.now = [&clock] { return clock.t; };
  return o;
}

// A JSON answer without its time stamp, for comparing whole answers.
std::string without_time(const cu::ClaudeUsage& u) {
  Json j = u.to_json();
  j.erase("fetched_at_ms");
  return j.dump();
}

std::string text_of(const core::Result<cu::ClaudeUsage>& r) {
  return r ? r->to_json().dump() : r.error().message;
}

// Every meter test runs with a fresh HOME and no reachable session bus, so that nothing of
// the machine's own credentials is read.
class Meters : public ::testing::Test {
 protected:
  TempHome home;
  TempDir tmp;
  FakeGitHub fake;
  FakeClock clock;

  void SetUp() override {
    saved_bus_ = env("DBUS_SESSION_BUS_ADDRESS");
    saved_run_ = env("XDG_RUNTIME_DIR");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "no-runtime").c_str(), 1);
  }
  void TearDown() override {
    restore("DBUS_SESSION_BUS_ADDRESS", saved_bus_);
    restore("XDG_RUNTIME_DIR", saved_run_);
  }

  void claude_creds(const std::string& token, const Json& extra = Json::object()) {
    Json oauth{{"accessToken", token}, {"refreshToken", "sk-ant-ort01-x"}};
    for (auto& [k, v] : extra.items()) oauth[k] = v;
    write_file(home.path() / ".claude/.credentials.json", Json{{"claudeAiOauth", oauth}}.dump());
  }
  void codex_auth(const std::string& text) { write_file(home.path() / ".codex/auth.json", text); }
  void answer(int status, std::string body) {
    fake.handle([status, body](const FakeRequest&) { return FakeAnswer::json(status, body); });
  }
  // No answer, answer or failure text ever holds the token.
  static void expect_secret_kept(const std::string& text) {
    EXPECT_EQ(text.find("SecretTokenValue"), std::string::npos) << text;
  }

 private:
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> saved_bus_, saved_run_;
};

// ---- Claude ----

constexpr const char* kClaudePayload = R"({
  "limits": [
    {"kind": "session", "group": "session", "percent": 41.5, "severity": "",
     "resets_at": "2026-12-19T14:00:00Z", "is_active": true,
     "scope": {"model": {"display_name": "Ignored"}}},
    {"kind": "weekly_all", "group": "weekly", "percent": 12, "resets_at": null},
    {"kind": "weekly_scoped", "group": "weekly", "percent": 80, "severity": "warning",
     "scope": {"model": {"display_name": "Alpha"}}},
    {"kind": "weekly_scoped", "group": "weekly", "percent": 1, "scope": null},
    {"kind": "weekly_opus", "group": "weekly", "percent": 2, "scope": {"model": null}},
    {"kind": "monthly", "group": "month", "percent": 3, "extra": [1, {"a": null}]},
    {"kind": "weekly_x", "group": "weekly", "scope": {"model": {"display_name": ""}}}
  ],
  "spend": {"enabled": true, "percent": 12.5,
            "used": {"amount_minor": 1250, "currency": "EUR", "exponent": 2},
            "limit": {"amount_minor": 10000, "currency": "USD", "exponent": 3},
            "disclaimer": "Approximate"},
  "unknown": {"kind": 1}
})";

TEST_F(Meters, ClaudeAnswerInKeyOrderFromASamplePayload) {
  claude_creds(kToken, {{"subscriptionType", "max"}, {"rateLimitTier", "default_claude_max_20x"}});
  answer(200, kClaudePayload);
  cu::Meter meter(options_for(fake, clock));
  std::vector<cu::UsageSpend> samples;
  auto before = std::chrono::system_clock::now();
  auto got = meter.fetch(false, [&](const cu::UsageSpend& s) { samples.push_back(s); });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(without_time(*got),
            R"j({"plan":"Max (20x)","bars":[)j"
            R"({"kind":"session","group":"session","label":"Current session","percent":41.5,)"
            R"("severity":"normal","resets_at":"2026-12-19T14:00:00Z","is_active":true},)"
            R"({"kind":"weekly_all","group":"weekly","label":"All models","percent":12.0,)"
            R"("severity":"normal","resets_at":null,"is_active":false},)"
            R"({"kind":"weekly_scoped","group":"weekly","label":"Alpha","percent":80.0,)"
            R"("severity":"warning","resets_at":null,"is_active":false},)"
            R"({"kind":"weekly_scoped","group":"weekly","label":"Model limit","percent":1.0,)"
            R"("severity":"normal","resets_at":null,"is_active":false},)"
            R"({"kind":"weekly_opus","group":"weekly","label":"Weekly","percent":2.0,)"
            R"("severity":"normal","resets_at":null,"is_active":false},)"
            R"({"kind":"monthly","group":"month","label":"Usage","percent":3.0,)"
            R"("severity":"normal","resets_at":null,"is_active":false},)"
            R"({"kind":"weekly_x","group":"weekly","label":"","percent":0.0,)"
            R"("severity":"normal","resets_at":null,"is_active":false}],)"
            R"("spend":{"enabled":true,"percent":12.5,"used_minor":1250,"limit_minor":10000,)"
            R"("currency":"EUR","exponent":2,"disclaimer":"Approximate"}})");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch());
  EXPECT_GE(got->fetched_at_ms, ms.count());
  EXPECT_LT(got->fetched_at_ms, ms.count() + 60'000);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(std::tie(samples[0].used_minor, samples[0].limit_minor, samples[0].currency,
                     samples[0].exponent),
            std::make_tuple(std::int64_t{1250}, std::int64_t{10000}, std::string("EUR"), 2));
}

TEST_F(Meters, ClaudeRequestCarriesExactlyTheListedHeaders) {
  claude_creds(kToken);
  answer(200, "{}");
  cu::Meter meter(options_for(fake, clock));
  auto got = meter.fetch(false, {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(without_time(*got), R"({"plan":null,"bars":[],"spend":null})");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/oauth/usage");
  EXPECT_TRUE(r.body.empty());
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"accept", "anthropic-beta", "anthropic-version",
                                          "authorization", "host", "user-agent"}));
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("user-agent"), "claude-code/0.7.50");
}

TEST(ClaudePlanLabel, Rules) {
  struct Case {
    std::optional<std::string> sub, tier, want;
  };
  const Case cases[] = {
      {"basic", "level_5x", "Basic (5x)"},
      {"basic", std::nullopt, "Basic"},
      {"basic", "standard", "Basic"},
      {"basic", "level_x", "Basic (x)"},
      {"basic", "level_20x", "Basic (20x)"},
      {"basic", "level_20", "Basic"},
      {"basic", "level_2a0x", "Basic"},
      {"basic", "20x", "Basic (20x)"},
      {"basic", "level_", "Basic"},
      {"ßeta", std::nullopt, "SSeta"},
      {std::nullopt, "level_5x", std::nullopt},
      {"", "level_5x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cu::plan_label(c.sub, c.tier), c.want)
        << c.sub.value_or("<none>") << " / " << c.tier.value_or("<none>");
}

TEST(ClaudeCredentials, DocumentsThatAreRefused) {
  const char* refused[] = {
      "not json",
      "[]",
      R"({"claudeAiOauth": null})",
      R"({"claudeAiOauth": {"accessToken": ""}})",
      R"({"claudeAiOauth": {"accessToken": 5}})",
      R"({"other": {"accessToken": "t"}})",
  };
  for (const char* doc : refused) EXPECT_FALSE(cu::parse_creds(doc)) << doc;
  auto ok = cu::parse_creds(R"({"claudeAiOauth": {"accessToken": "t", "subscriptionType": 7,
                                                   "rateLimitTier": "a_5x"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "t");
  EXPECT_EQ(ok->plan, std::nullopt) << "no usable subscriptionType, so no plan";
}

TEST(ClaudePayload, RejectsWrongTypesNullsAndRepeatedKeys) {
  const char* rejected[] = {
      R"({"limits": [{"kind": "session", "severity": null}]})",
      R"({"limits": [{"kind": "session", "kind": "weekly_all"}]})",
      R"({"limits": null})",
      R"({"limits": [{"percent": "5"}]})",
      R"({"limits": [{"is_active": 1}]})",
      R"({"spend": {"used": {"amount_minor": 1.5}}})",
      R"({"spend": {"used": {"amount_minor": 9223372036854775808}}})",
      R"({"spend": {"used": {"exponent": 2147483648}}})",
      R"({"spend": {"enabled": true, "enabled": false}})",
      R"({"spend": 5})",
      R"([])",
      R"({"limits": [})",
  };
  for (const char* body : rejected) {
    auto r = cu::parse_usage(body);
    EXPECT_FALSE(r) << body;
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("error decoding response body: ")) << body;
    }
  }
  auto edge = cu::parse_usage(
      R"({"spend": {"used": {"amount_minor": -9223372036854775808, "exponent": -2147483648}},
          "limits": [{"x": 1, "x": 2}]})");
  ASSERT_TRUE(edge) << edge.error().message;
  EXPECT_EQ(edge->spend->used->amount_minor, std::numeric_limits<std::int64_t>::min());
}

TEST_F(Meters, ClaudeCacheOnTheMonotonicClock) {
  claude_creds(kToken);
  std::atomic<int> percent{10};
  fake.handle([&](const FakeRequest&) {
    return FakeAnswer::json(
        200, R"({"limits":[{"kind":"session","percent":)" + std::to_string(percent) + "}]}");
  });
  cu::Meter meter(options_for(fake, clock));
  auto first = meter.fetch(false, {});
  ASSERT_TRUE(first) << first.error().message;

  // Within 179 whole seconds a plain call reads no credentials and sends nothing.
  fs::remove(home.path() / ".claude/.credentials.json");
  clock.t += 179s + 999ms;
  auto kept = meter.fetch(false, {});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->to_json().dump(), first->to_json().dump());
  EXPECT_EQ(fake.requests().size(), 1u);

  // At 180 seconds it fetches again, and so reads the (now missing) credentials.
  clock.t += 1ms;
  EXPECT_EQ(text_of(meter.fetch(false, {})), cu::kNotSignedIn);
  claude_creds(kToken);
  percent = 20;
  ASSERT_TRUE(meter.fetch(false, {}));
  EXPECT_EQ(fake.requests().size(), 2u);

  // `force` fetches while the cache is fresh, and stores what it got.
  percent = 30;
  auto forced = meter.fetch(true, {});
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->bars.at(0).percent, 30);
  EXPECT_EQ(fake.requests().size(), 3u);
  auto after = meter.fetch(false, {});
  EXPECT_EQ(after->bars.at(0).percent, 30);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(Meters, ClaudeFailuresWithAndWithoutACachedAnswer) {
  claude_creds(kToken);
  struct Case {
    int status;
    std::string body;
    std::string alone;  // the answer without a cached copy (a prefix for payload faults)
    bool stale;         // whether a cached copy is served instead
  };
  const Case cases[] = {
      {429, "{}", cu::kRateLimited, true},
      {503, "{}", "usage endpoint returned 503 Service Unavailable", true},
      {500, "{}", "usage endpoint returned 500 Internal Server Error", true},
      {200, R"({"limits":[{"severity":null}]})", "bad usage payload: error decoding", true},
      {200, "<html>", "bad usage payload: error decoding", true},
      {401, "{}", cu::kExpired, false},
      {403, "{}", cu::kExpired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cu::Meter meter(options_for(fake, clock));
    answer(c.status, c.body);
    auto alone = meter.fetch(true, {});
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().message.starts_with(c.alone)) << alone.error().message;
    expect_secret_kept(alone.error().message);

    answer(200, R"({"limits":[{"kind":"session","percent":5}]})");
    auto good = meter.fetch(true, {});
    ASSERT_TRUE(good);
    clock.t += 1h;
    answer(c.status, c.body);
    auto again = meter.fetch(true, {});
    if (c.stale) {
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->fetched_at_ms, good->fetched_at_ms);
    } else {
      EXPECT_EQ(text_of(again), cu::kExpired);
      // The cache is left as it was: still the fallback for the next failure.
      answer(429, "{}");
      EXPECT_EQ(meter.fetch(true, {})->fetched_at_ms, good->fetched_at_ms);
    }
  }
}

TEST_F(Meters, ClaudeStalledServerAndClosedPortFailAsRequestFailures) {
  claude_creds(kToken);
  Gate gate;
  // The handler waits on its own copy of the future: the gate is destroyed while the
  // handler thread may still be returning from the wait.
  fake.handle([f = gate.f](const FakeRequest&) {
    f.wait();
    return FakeAnswer::json(200, "{}");
  });
  cu::Meter stalled(options_for(fake, clock, 300ms));
  auto t0 = std::chrono::steady_clock::now();
  auto got = stalled.fetch(false, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("usage request failed: ")) << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  cu::Options closed = options_for(fake, clock);
  closed.endpoint.base = "http://127.0.0.1:1";
  cu::Meter nobody(closed);
  auto refused = nobody.fetch(false, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("usage request failed: "))
      << refused.error().message;
}

TEST_F(Meters, ClaudeCredentialFaultsNeverShowTheToken) {
  cu::Meter meter(options_for(fake, clock));
  EXPECT_EQ(text_of(meter.fetch(false, {})), cu::kNotSignedIn) << "no file";
  write_file(home.path() / ".claude/.credentials.json",
             std::string(R"({"claudeAiOauth": {"accessToken": ")") + kToken);
  EXPECT_EQ(text_of(meter.fetch(false, {})), cu::kNotSignedIn) << "cut short inside the token";
  claude_creds("");
  EXPECT_EQ(text_of(meter.fetch(false, {})), cu::kNotSignedIn) << "empty token";
  claude_creds(std::string(kToken) + "\r\nX-Injected: 1");
  auto injected = meter.fetch(false, {});
  ASSERT_FALSE(injected);
  expect_secret_kept(injected.error().message);
  EXPECT_TRUE(fake.requests().empty()) << "a line break in the token sends nothing";
}

TEST_F(Meters, SpendSamplesOnlyForMoneySpentOnAnEnabledAccount) {
  claude_creds(kToken);
  struct Case {
    std::string spend;
    int samples;
  };
  const Case cases[] = {
      {R"({"enabled":true,"used":{"amount_minor":1300,"currency":"USD","exponent":2}})", 1},
      {R"({"enabled":false,"used":{"amount_minor":1300,"currency":"USD","exponent":2}})", 0},
      {R"({"enabled":true,"used":{"amount_minor":0,"currency":"USD","exponent":2}})", 0},
      {R"({"enabled":true,"limit":{"amount_minor":500,"currency":"EUR","exponent":3}})", 0},
  };
  for (const auto& c : cases) {
    answer(200, R"({"spend":)" + c.spend + "}");
    cu::Meter meter(options_for(fake, clock));
    int samples = 0;
    auto got = meter.fetch(false, [&](const cu::UsageSpend&) { ++samples; });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(samples, c.samples) << c.spend;
  }
  // Without `used`, the block reads as nothing spent in US cents.
  auto none = cu::shape(*cu::parse_usage(R"({"spend":{"enabled":true,"limit":
      {"amount_minor":500,"currency":"EUR","exponent":3}}})"),
                        std::nullopt);
  EXPECT_EQ(none.to_json()["spend"].dump(),
            R"({"enabled":true,"percent":0.0,"used_minor":0,"limit_minor":500,)"
            R"("currency":"USD","exponent":2,"disclaimer":null})");
}

TEST(UsageEndpoints, OverridesMustBeLoopback) {
  struct Case {
    const char* value;
    bool refused;
  };
  const Case cases[] = {{"http://127.0.0.1:8080/", false},
                        {"http://localhost:1", false},
                        {"https://api.example.com", true},
                        {"http://10.0.0.1", true},
                        {"http://127.0.0.1.example.com", true}};
  for (const auto& c : cases) {
    ::setenv("ZINDO_TEST_USAGE_URL", c.value, 1);
    auto e = cu::endpoint_from_environment("ZINDO_TEST_USAGE_URL", "https://public.example");
    EXPECT_EQ(e.refused.has_value(), c.refused) << c.value;
    if (c.refused) {
      EXPECT_EQ(e.base, "https://public.example");
    }
  }
  ::unsetenv("ZINDO_TEST_USAGE_URL");
  EXPECT_EQ(cu::endpoint_from_environment("ZINDO_TEST_USAGE_URL", "https://p.example").base,
            "https://p.example");
}

// ---- Codex ----

TEST_F(Meters, CodexAnswerInKeyOrderAndItsHeaders) {
  codex_auth(R"({"OPENAI_API_KEY": null, "tokens": {"access_token": ")" + std::string(kToken) +
             R"(", "account_id": "acct-1", "id_token": "x"}, "last_refresh": "2026"})");
  answer(200, R"({"plan_type": "basic_annual", "rate_limit": {
      "primary_window": {"used_percent": 95, "reset_at": 1767225600, "limit_window_seconds": 1},
      "secondary_window": {"used_percent": 12.25}}})");
  xu::Meter meter(options_for(fake, clock));
  auto got = meter.fetch(false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(without_time(*got),
            R"({"plan":"Basic annual","bars":[)"
            R"({"kind":"session","group":"session","label":"Current session","percent":95.0,)"
            R"("severity":"critical","resets_at":"2026-01-01T00:00:00+00:00","is_active":false},)"
            R"({"kind":"weekly_all","group":"weekly","label":"Weekly","percent":12.25,)"
            R"("severity":"normal","resets_at":null,"is_active":false}],"spend":null})");
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/backend-api/wham/usage");
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"accept", "authorization", "chatgpt-account-id", "host",
                                          "originator", "user-agent"}));
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(r.header("originator"), "codex_cli_rs");
  EXPECT_EQ(r.header("user-agent"), "codex_cli_rs/0.144.1 (zindo)");

  // Without an account id the header still goes, empty.
  codex_auth(R"({"tokens": {"access_token": "t", "account_id": null}})");
  ASSERT_TRUE(meter.fetch(true));
  auto second = fake.requests().at(1);
  ASSERT_TRUE(second.has("chatgpt-account-id"));
  EXPECT_EQ(second.header("chatgpt-account-id"), "");
}

TEST_F(Meters, CodexCredentialsStayWithTheUsageHostAcrossARedirect) {
  codex_auth(R"({"tokens": {"access_token": "tok", "account_id": "acct-1"}})");
  FakeGitHub elsewhere;
  elsewhere.handle(
      [](const FakeRequest&) { return FakeAnswer::json(200, R"({"plan_type":"plus"})"); });
  std::string moved = "http://localhost:" + std::to_string(elsewhere.port()) + "/usage";
  fake.handle([moved](const FakeRequest&) { return FakeAnswer{302, "", {{"Location", moved}}}; });
  xu::Meter meter(options_for(fake, clock));
  auto got = meter.fetch(false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->plan, "Plus");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  auto r = elsewhere.requests().at(0);
  for (const char* name : {"authorization", "chatgpt-account-id", "originator"})
    EXPECT_FALSE(r.has(name)) << name << " went to another host";
}

TEST(CodexShape, SeveritiesResetTimesPlansAndWindows) {
  struct Sev {
    double percent;
    const char* want;
  };
  for (auto [p, want] : {Sev{95, "critical"}, Sev{94.99, "warning"}, Sev{80, "warning"},
                         Sev{79.99, "normal"}, Sev{150, "critical"}, Sev{-1, "normal"}})
    EXPECT_EQ(xu::severity(p), want) << p;
  EXPECT_EQ(xu::severity(std::nan("")), "normal");

  EXPECT_EQ(xu::reset_text(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(xu::reset_text(1767225600), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(xu::reset_text(-1), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(xu::reset_text(253402300799), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(xu::reset_text(253402300800), std::nullopt);
  EXPECT_EQ(xu::reset_text(std::numeric_limits<std::int64_t>::min()), std::nullopt);

  struct Plan {
    const char* body;
    std::optional<std::string> plan;
    std::size_t bars;
  };
  const Plan plans[] = {
      {R"({"plan_type": ""})", "", 0},
      {R"({})", std::nullopt, 0},
      {R"({"plan_type": null, "rate_limit": null})", std::nullopt, 0},
      {R"({"plan_type": "pro", "rate_limit": {"secondary_window": {"used_percent": 1}}})", "Pro",
       1},
  };
  for (const auto& p : plans) {
    auto raw = xu::parse_usage(p.body);
    ASSERT_TRUE(raw) << p.body << ": " << raw.error().message;
    auto u = xu::shape(std::move(*raw));
    EXPECT_EQ(u.plan, p.plan) << p.body;
    ASSERT_EQ(u.bars.size(), p.bars) << p.body;
    if (p.bars == 1) {
      EXPECT_EQ(u.bars[0].kind, "weekly_all");
      EXPECT_EQ(u.bars[0].group, "weekly");
      EXPECT_EQ(u.bars[0].label, "Weekly");
    }
  }
  for (const char* bad : {R"({"rate_limit": {"primary_window": {"reset_at": 1.5}}})",
                          R"({"rate_limit": {"primary_window": {"used_percent": null}}})",
                          R"({"plan_type": "a", "plan_type": "b"})", R"({"plan_type": 1})"})
    EXPECT_FALSE(xu::parse_usage(bad)) << bad;
}

TEST_F(Meters, CodexCredentialFaults) {
  struct Case {
    std::optional<std::string> file;
    std::string want;  // a prefix
  };
  const Case cases[] = {
      {std::nullopt, xu::kNotSignedIn},
      {std::string("\xff\xfe"), xu::kNotSignedIn},
      {R"({"tokens": null})", "codex auth.json has no tokens"},
      {R"({})", "codex auth.json has no tokens"},
      {R"({"tokens": {"access_token": ""}})", "codex auth.json missing access_token"},
      {R"({"tokens": {"account_id": "a"}})", "codex auth.json missing access_token"},
      {R"({"tokens": {"access_token": 5}})", "bad codex auth.json: "},
      {R"({"tokens": {"access_token": "a", "access_token": "b"}})", "bad codex auth.json: "},
      {std::string(R"({"tokens": {"access_token": ")") + kToken, "bad codex auth.json: "},
      {std::string(R"({"tokens": {"access_token": ")") + kToken + "\"]", "bad codex auth.json: "},
  };
  xu::Meter meter(options_for(fake, clock));
  for (const auto& c : cases) {
    fs::remove(home.path() / ".codex/auth.json");
    if (c.file) codex_auth(*c.file);
    auto got = meter.fetch(false);
    ASSERT_FALSE(got) << c.file.value_or("<none>");
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    expect_secret_kept(got.error().message);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Meters, CodexCacheAndFailures) {
  codex_auth(R"({"tokens": {"access_token": "t"}})");
  xu::Meter meter(options_for(fake, clock));
  answer(503, "{}");
  EXPECT_EQ(text_of(meter.fetch(false)), "codex usage endpoint returned 503 Service Unavailable");

  answer(200, R"({"rate_limit": {"primary_window": {"used_percent": 50}}})");
  auto good = meter.fetch(false);
  ASSERT_TRUE(good);
  clock.t += 179s;
  fs::remove(home.path() / ".codex/auth.json");
  EXPECT_TRUE(meter.fetch(false)) << "fresh: no file read";
  clock.t += 1s;
  EXPECT_EQ(text_of(meter.fetch(false)), xu::kNotSignedIn);
  codex_auth(R"({"tokens": {"access_token": "t"}})");

  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // none: the cached copy is served
  };
  const Case cases[] = {
      {403, "{}", std::nullopt},
      {429, "{}", std::nullopt},
      {502, "{}", std::nullopt},
      {200, R"({"rate_limit": 3})", std::nullopt},
      {401, "{}", std::string(xu::kExpired)},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto got = meter.fetch(true);
    if (c.error) {
      EXPECT_EQ(text_of(got), *c.error);
    } else {
      ASSERT_TRUE(got) << c.status << ": " << got.error().message;
      EXPECT_EQ(got->fetched_at_ms, good->fetched_at_ms) << c.status;
    }
  }
  // Without a cached answer the same statuses give their texts.
  xu::Meter empty(options_for(fake, clock));
  answer(403, "{}");
  EXPECT_EQ(text_of(empty.fetch(false)), xu::kBlocked);
  answer(429, "{}");
  EXPECT_EQ(text_of(empty.fetch(false)), xu::kRateLimited);
  answer(200, R"({"rate_limit": 3})");
  EXPECT_TRUE(text_of(empty.fetch(false)).starts_with("bad codex usage payload: "));
}

// ---- through the driver ----

class MeterCommands : public Meters {
 protected:
  std::optional<DesktopDriver> driver;

  void start(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    driver.emplace(tmp.path() / "data");
    names_ = env;
  }
  void TearDown() override {
    driver.reset();
    for (const auto& [k, v] : names_) ::unsetenv(k.c_str());
    Meters::TearDown();
  }

 private:
  std::vector<std::pair<std::string, std::string>> names_;
};

TEST_F(MeterCommands, BothMetersAnswerThroughTheDispatcher) {
  claude_creds(kToken, {{"subscriptionType", "pro"}});
  codex_auth(R"({"tokens": {"access_token": ")" + std::string(kToken) + R"("}})");
  fake.handle([](const FakeRequest& r) {
    if (r.target == "/api/oauth/usage")
      return FakeAnswer::json(200, R"({"limits":[{"kind":"session","percent":41}]})");
    return FakeAnswer::json(200, R"({"rate_limit":{"primary_window":{"used_percent":12}}})");
  });
  start({{"ZINDO_CLAUDE_USAGE_URL", fake.url("/")}, {"ZINDO_CODEX_USAGE_URL", fake.url("")}});

  Json claude = driver->call("claude_usage", {{"force", false}});
  ASSERT_TRUE(claude.contains("ok")) << claude.dump();
  EXPECT_EQ(claude["ok"]["plan"], "Pro");
  EXPECT_EQ(claude["ok"]["bars"][0]["label"], "Current session");
  Json codex = driver->call("codex_usage", {{"force", true}});
  ASSERT_TRUE(codex.contains("ok")) << codex.dump();
  EXPECT_EQ(codex["ok"]["bars"][0]["percent"], 12.0);

  // A second plain call is answered from the cache.
  driver->call("claude_usage", {{"force", false}});
  EXPECT_EQ(fake.requests().size(), 2u);

  for (const char* cmd : {"claude_usage", "codex_usage"}) {
    Json missing = driver->call(cmd, Json::object());
    EXPECT_NE(missing.value("err", std::string()).find("force"), std::string::npos) << missing;
    Json typed = driver->call(cmd, {{"force", "yes"}});
    EXPECT_TRUE(typed.contains("err")) << typed;
  }
  expect_secret_kept(driver->log_text());
}

TEST_F(MeterCommands, ANonLoopbackEndpointIsRefused) {
  claude_creds(kToken);
  codex_auth(R"({"tokens": {"access_token": "t"}})");
  start({{"ZINDO_CLAUDE_USAGE_URL", "https://usage.example.com"},
         {"ZINDO_CODEX_USAGE_URL", "http://192.0.2.1"}});
  EXPECT_EQ(driver->call("claude_usage", {{"force", true}})["err"],
            "ZINDO_CLAUDE_USAGE_URL must be a loopback address");
  EXPECT_EQ(driver->call("codex_usage", {{"force", true}})["err"],
            "ZINDO_CODEX_USAGE_URL must be a loopback address");
}

// The credentials file is passed over for the credential store's item when its token is
// empty; the item's text may be surrounded by white space.
TEST_F(MeterCommands, ClaudeTokenFromTheCredentialStore) {
  if (!SecretService::available()) {
    if (std::getenv("CI")) FAIL() << "gnome-keyring and dbus-daemon are needed";
    GTEST_SKIP() << "no Secret Service here";
  }
  SecretService keyring;
  ASSERT_TRUE(keyring.ready());
  std::string doc =
      Json{{"claudeAiOauth", {{"accessToken", kToken}, {"subscriptionType", "team"}}}}.dump();
  write_file(tmp.path() / "secret", "\n" + doc + "\n");
  std::string store = "DBUS_SESSION_BUS_ADDRESS='" + keyring.bus_address() +
                      "' secret-tool store --label=claude service '" + cu::kCredentialService +
                      "' < '" + (tmp.path() / "secret").string() + "'";
  ASSERT_EQ(std::system(store.c_str()), 0);
  claude_creds("");
  answer(200, R"({"limits":[]})");
  start({{"ZINDO_CLAUDE_USAGE_URL", fake.url("")},
         {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
         {"XDG_RUNTIME_DIR", keyring.runtime_dir().string()}});
  Json got = driver->call("claude_usage", {{"force", true}});
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["plan"], "Team");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].token(), kToken);
}

}  // namespace
}  // namespace zindo::testing
