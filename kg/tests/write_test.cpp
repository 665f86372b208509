/*
 * Checks how knowledge is written to the graph: when a write updates a node and when it makes a
 * new one, and which edges and anchor nodes follow from a request. The database tests open the
 * graph with graph(), write through write_decision(), record_attempt(), remember() or link(), then
 * read the tables directly with SQL, so that they see the stored rows and not just the returned
 * values. Rows are often archived or altered by SQL between two writes to set up a state. The last
 * two tests cover text helpers and need no database.
 */
#include "kg/write.hpp"

#include <gtest/gtest.h>

#include "kg/schema.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg {
namespace {

using testing::pg_value;
using zindo::testing::pg_exec;

// The event schema is put in place before the handle is returned, so no test writes without it.
// Failures use EXPECT, as ASSERT needs a function returning void.
KnowledgeGraph graph(const std::string& url) {
  auto kg = KnowledgeGraph::connect(url);
  EXPECT_TRUE(kg) << kg.error().message;
  auto schema = kg->ensure_event_schema();
  EXPECT_TRUE(schema) << schema.error().message;
  return *kg;
}

// The second argument is everything after FROM, table name and joins included. The count comes
// back as text, so callers compare it with strings such as "1".
std::string count(const std::string& url, const std::string& where) {
  return pg_value(url, "SELECT count(*) FROM " + where);
}

// An empty workspace is passed on as it is and is not the same as "global"; the identity test
// depends on that difference.
WriteDecisionReq decision(std::string label, std::string body,
                          std::optional<std::string> workspace = "w1") {
  WriteDecisionReq r;
  r.label = std::move(label);
  r.body = std::move(body);
  r.identity.workspace_id = std::move(workspace);
  return r;
}

TEST(Write, DecisionTitleIsIdentityWithinKindAndWorkspace) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto first = write_decision(kg, decision("Cache Policy", "v1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->updated);

  // Only the case of the title differs, and that must still find the first node.
  auto again = write_decision(kg, decision("cache POLICY", "v2"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->updated);
  EXPECT_EQ(again->node.id, first->node.id);
  EXPECT_EQ(again->node.label, "Cache Policy");  // first spelling kept
  EXPECT_EQ(again->node.body, "v2");
  EXPECT_GE(again->node.updated_at, first->node.updated_at);

  // A compacted node takes the new body and keeps its compaction state.
  pg_exec(url, "UPDATE kg_node SET compaction_level = 1, original_bytes = 99 WHERE id = '" +
                   first->node.id + "'");
  auto after = write_decision(kg, decision("Cache Policy", "v3"));
  ASSERT_TRUE(after && after->updated);
  EXPECT_EQ(pg_value(url,
                     "SELECT concat_ws(',', body, compaction_level, original_bytes) FROM "
                     "kg_node WHERE id = '" +
                         first->node.id + "'"),
            "v3,1,99");

  // Another workspace, no workspace against "global", another kind: new nodes.
  EXPECT_FALSE(write_decision(kg, decision("Cache policy", "x", "w2"))->updated);
  ASSERT_TRUE(write_decision(kg, decision("Lonely", "g", "global")));
  EXPECT_FALSE(write_decision(kg, decision("Lonely", "n", std::nullopt))->updated);
  RememberReq note;
  note.label = "Cache policy";
  note.body = "a note";
  note.identity.workspace_id = "w1";
  EXPECT_FALSE(remember(kg, note)->updated);
  // Cache Policy in w1 and in w2, and Lonely in "global" and without a workspace. The three writes
  // to the first title add no rows, and the note is of another kind.
  EXPECT_EQ(count(url, "kg_node WHERE kind = 'Decision'"), "4");
}

TEST(Write, ForgottenOrSupersededTitlesAreNotUpdated) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto old = write_decision(kg, decision("Gone", "a"));
  ASSERT_TRUE(old);
  // Archiving by SQL takes the title out of use, so the next write with it must make a new node.
  pg_exec(url, "UPDATE kg_node SET archived_at = now() WHERE id = '" + old->node.id + "'");
  auto fresh = write_decision(kg, decision("Gone", "b"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->updated);
  EXPECT_NE(fresh->node.id, old->node.id);

  // A replaced decision is skipped; its replacement supersedes it by id.
  auto replacement = decision("Gone for good", "c");
  replacement.supersedes = fresh->node.id;
  auto r = write_decision(kg, replacement);
  ASSERT_TRUE(r);
  EXPECT_EQ(count(url, "kg_edge WHERE edge_type = 'SUPERSEDES' AND from_node_id = '" + r->node.id +
                           "' AND to_node_id = '" + fresh->node.id + "'"),
            "1");
  // By now one "Gone" is archived and the other superseded. "Gone for good" only begins with the
  // title, and identity needs the whole title, so a third node is made.
  EXPECT_FALSE(write_decision(kg, decision("gone", "d"))->updated);
}

TEST(Write, SupersedesIsResolvedAfterTheWrite) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto old = write_decision(kg, decision("Cache policy", "old"));
  ASSERT_TRUE(old);
  // The fragment also names the new node, which is newest: no edge.
  auto revised = decision("Cache policy revised", "new");
  // "Cache policy" is part of both titles, and the newest match wins. If the reference were
  // resolved before the write, the old node would be found and an edge stored.
  revised.supersedes = "Cache policy";
  ASSERT_TRUE(write_decision(kg, revised));
  EXPECT_EQ(count(url, "kg_edge WHERE edge_type = 'SUPERSEDES'"), "0");
  // A fragment only the old title holds supersedes it.
  auto other = decision("Eviction rules", "new");
  // "policy revised" occurs in "Cache policy revised" alone, neither in the first title nor in the
  // new node's own, so there is exactly one candidate.
  other.supersedes = "policy revised";
  auto r = write_decision(kg, other);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      count(url, "kg_edge WHERE edge_type = 'SUPERSEDES' AND from_node_id = '" + r->node.id + "'"),
      "1");
}

TEST(Write, AttemptsNeverMergeAndKeepTheirOutcome) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  RecordAttemptReq a;
  a.label = "Try the fast path";
  a.outcome = AttemptOutcome::Partial;
  a.notes = "half of it";
  // The same request is sent twice on purpose: a decision would be updated the second time, but
  // every attempt is an event of its own. Its notes become the body.
  auto one = record_attempt(kg, a);
  auto two = record_attempt(kg, a);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->node.id, two->node.id);
  EXPECT_FALSE(two->updated);
  EXPECT_EQ(one->node.outcome, "partial");
  EXPECT_EQ(one->node.body, "half of it");
  EXPECT_EQ(one->node.kind, NodeKind::Attempt);
}

TEST(Write, RememberStoresInterfaceOnlyForTheExactKind) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  // The first pair names its type because the braced ones after it have none to deduce from. The
  // match is case-sensitive, and other kinds fall back to Note, so remember() cannot be used to
  // make a Decision.
  for (auto [kind, expected] : {std::pair<const char*, NodeKind>{"Interface", NodeKind::Interface},
                                {"interface", NodeKind::Note},
                                {"Decision", NodeKind::Note}}) {
    RememberReq r;
    r.label = std::string("fact ") + kind;
    r.body = "b";
    r.kind = kind;
    auto w = remember(kg, r);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->node.kind, expected) << kind;
  }
}

TEST(Write, FileSpellingsShareOneFileNodeAndAnchorsFollowTheIdentity) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto d = decision("Paths", "body");
  // The first three spellings normalise to src/lib.rs and share one node and one ABOUT edge. The
  // last two normalise to nothing and are skipped.
  d.files = {"./src/lib.rs", "src/lib.rs/", "  src/lib.rs ", "///", "   "};
  d.identity.repo_key = "repo-1";
  // With an empty name the key serves as the label, which is why the Repo node is first called
  // "repo-1".
  d.identity.repo_name = "";
  d.identity.person_id = "p-1";
  d.identity.person_name = "Ada";
  auto w = write_decision(kg, d);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(count(url, "kg_node WHERE kind = 'File'"), "1");
  EXPECT_EQ(pg_value(url, "SELECT label FROM kg_node WHERE kind = 'File'"), "src/lib.rs");
  EXPECT_EQ(count(url, "kg_edge WHERE edge_type = 'ABOUT'"), "1");
  EXPECT_EQ(pg_value(url, "SELECT label FROM kg_node WHERE kind = 'Repo'"), "repo-1");
  EXPECT_EQ(pg_value(url, "SELECT anchor_key FROM kg_node WHERE kind = 'Person'"), "p-1");
  EXPECT_EQ(pg_value(url, "SELECT label FROM kg_node WHERE kind = 'Person'"), "Ada");
  // The node and its file both sit in the repository; the node is authored by the person.
  EXPECT_EQ(count(url,
                  "kg_edge e JOIN kg_node r ON r.id = e.to_node_id WHERE e.edge_type = "
                  "'IN_REPO' AND r.kind = 'Repo'"),
            "2");
  EXPECT_EQ(
      count(url, "kg_edge WHERE edge_type = 'AUTHORED_BY' AND from_node_id = '" + w->node.id + "'"),
      "1");

  // A later write with a name relabels the same anchor; no identity, no anchor edges.
  auto named = decision("Paths 2", "b");
  // The key identifies the anchor and the name only labels it, so the label changes in place and
  // no second Repo appears.
  named.identity.repo_key = "repo-1";
  named.identity.repo_name = "zindo";
  ASSERT_TRUE(write_decision(kg, named));
  EXPECT_EQ(count(url, "kg_node WHERE kind = 'Repo'"), "1");
  EXPECT_EQ(pg_value(url, "SELECT label FROM kg_node WHERE kind = 'Repo'"), "zindo");
  auto bare = decision("Paths 3", "b");
  bare.files = {"src/other.rs"};
  auto b = write_decision(kg, bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(count(url,
                  "kg_edge WHERE edge_type IN ('IN_REPO', 'AUTHORED_BY') AND "
                  "from_node_id IN (SELECT id FROM kg_node WHERE label IN ('src/other.rs', "
                  "'Paths 3'))"),
            "0");
}

TEST(Write, RelatesToAndWikilinksLinkOtherKnowledgeButNeverTheNodeItself) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto target = write_decision(kg, decision("Retry budget", "x"));
  ASSERT_TRUE(target);
  // The first link names the target by its title, the part before the bar. The second names the
  // node being written and the third matches nothing, so neither gives an edge.
  auto d = decision("Backoff", "see [[retry budget|the budget]] and [[Backoff]] and [[nothing]]");
  // Blank references must be skipped, as an empty fragment would be part of every title. "RETRY"
  // finds the same target as the first wikilink, and the pair is stored once.
  d.relates_to = {"", "  ", "RETRY"};
  auto w = write_decision(kg, d);
  ASSERT_TRUE(w);
  EXPECT_EQ(count(url, "kg_edge WHERE edge_type = 'RELATES_TO'"), "1");
  EXPECT_EQ(count(url, "kg_edge WHERE from_node_id = to_node_id"), "0");
  EXPECT_EQ(pg_value(url, "SELECT to_node_id FROM kg_edge WHERE edge_type = 'RELATES_TO'"),
            target->node.id);
}

TEST(Write, ResolveRefMatchesIdsAnyKindAndFragmentsLiterally) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto pct = write_decision(kg, decision("100% cache_hit", "a"));
  auto plain = write_decision(kg, decision("1000 cacheXhit", "b"));
  ASSERT_TRUE(pct && plain);
  // The percent sign and underscore must be taken literally. As SQL wildcards they would also
  // match "1000 cacheXhit", which is newer and would win. An empty kind list means any kind.
  EXPECT_EQ(*resolve_ref(kg, "0% cache_", {}), pct->node.id);
  EXPECT_EQ(*resolve_ref(kg, "00 cache", {}), plain->node.id);  // newest of the two
  // Finding nothing is a successful call with an empty optional inside, not an error, hence the
  // dereference before the comparison.
  EXPECT_EQ(*resolve_ref(kg, "   ", {}), std::nullopt);
  constexpr NodeKind notes[] = {NodeKind::Note};
  // Both titles contain "cache", but both nodes are decisions, so the kind filter leaves none.
  EXPECT_EQ(*resolve_ref(kg, "cache", notes), std::nullopt);

  // Ids in every form resolve whatever the node's kind or state; an unknown id to nothing.
  pg_exec(url, "UPDATE kg_node SET archived_at = now(), kind = 'File' WHERE id = '" + pct->node.id +
                   "'");
  std::string id = pct->node.id;
  std::string upper = id;
  // toupper() is undefined for negative values, and plain char may be signed, hence the cast
  // through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : id)
    if (c != '-') simple += c;
  // The Note filter is passed although the node is now an archived File: ids ignore both kind and
  // state. The blanks around each form show that trimming comes before the id is recognised.
  for (const std::string& form : {id, upper, "{" + id + "}", "urn:uuid:" + id, simple})
    EXPECT_EQ(*resolve_ref(kg, " " + form + " ", notes), id) << form;
  EXPECT_EQ(*resolve_ref(kg, "00000000-0000-0000-0000-000000000000", {}), std::nullopt);
  EXPECT_EQ(*resolve_ref(kg, "0% cache_", {}), std::nullopt);  // archived: no fragment match
}

TEST(Write, LinkStoresAnyTypeOnceAndRefusesUnknownNodes) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  auto a = write_decision(kg, decision("A", "a"));
  ASSERT_TRUE(a);
  // An explicit link may join a node to itself, unlike the links drawn from a decision's text.
  // Repeating it succeeds and leaves one row.
  ASSERT_TRUE(link(kg, a->node.id, a->node.id, "DEPENDS_ON"));
  ASSERT_TRUE(link(kg, a->node.id, a->node.id, "DEPENDS_ON"));
  EXPECT_EQ(count(url, "kg_edge WHERE edge_type = 'DEPENDS_ON'"), "1");
  // A well-formed id with no node behind it is refused by the database's foreign key, and its
  // error text reaches the caller.
  auto bad = link(kg, a->node.id, "00000000-0000-0000-0000-000000000000", "ABOUT");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("foreign key"), std::string::npos) << bad.error().message;
}

TEST(Write, WikilinksAreBoundedTrimmedAndDistinct) {
  // Twelve distinct titles, t0 to t11, of which only the first eight are kept.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "[[t" + std::to_string(i) + "]] ";
  // One character over the limit of 120. Such a title is dropped whole, not shortened, while the
  // one of exactly 120 is kept.
  std::string long_title(121, 'x');
  struct Case {
    std::string body;
    std::vector<std::string> titles;
  } cases[] = {
      {"[[Cache policy|the policy]]", {"Cache policy"}},
      {"[[  a  ]] [[a]] [[A]]", {"a", "A"}},
      {"[[   ]] [[" + long_title + "]] [[" + std::string(120, 'y') + "]]", {std::string(120, 'y')}},
      {twelve, {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"[[open and [[never closed", {}},
      {"[[one]] then [[unclosed", {"one"}},
      {"[[ | alias]]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_wikilinks(c.body), c.titles) << c.body;
}

TEST(Write, NormalizePath) {
  // Blanks go from both ends and slashes from the end, but only one leading "./" is taken off, so
  // "././a" keeps its second. "./" ends as ".", as if the trailing slash went first and left no
  // "./" to remove. Parts in the middle, as in "a/./b", stay as they are, and a path of slashes
  // alone becomes empty.
  std::pair<const char*, const char*> cases[] = {
      {"./src/lib.rs", "src/lib.rs"},
      {"src/lib.rs///", "src/lib.rs"},
      {" \tsrc/a \n", "src/a"},
      {"./", "."},
      {"././a", "./a"},
      {"/abs/path/", "/abs/path"},
      {"///", ""},
      {"  ", ""},
      {"a/./b", "a/./b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

}  // namespace
}  // namespace zindo::kg
