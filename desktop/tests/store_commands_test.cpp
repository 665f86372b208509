// The core store's commands through the test driver: identity and friends, workspaces,
// workspace state and the prompt queue, against a real workspace database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/db.hpp"
#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = DesktopDriver::Json;
namespace fs = std::filesystem;

// The driver is declared after the directories, so it is built on an existing data folder and
// destroyed before that folder goes.
class Store : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  TempDir repos;
  DesktopDriver driver{data.path()};

  // Returns the answer's value. A failed command is recorded as a test failure and gives null, so
  // the test runs on; a null result alone does not tell success from failure.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json a = driver.call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.value("ok", Json());
  }
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    Json a = driver.call(cmd, args);
    EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
    return a.value("err", std::string());
  }
  // May be called again for the same name, since an existing folder is kept. The path is canonical
  // because that is the form the store reports, even when the temporary folder itself lies behind
  // a link.
  fs::path repo(const std::string& name) {
    fs::create_directories(repos.path() / name);
    return fs::canonical(repos.path() / name);
  }
  // One statement on the driver's database, from the side.
  std::string sql_text(const std::string& sql) {
    // Errors come back as text, so a failed comparison shows the database's message. Only one step
    // is made: that is enough to run an UPDATE, which gives no row and so an empty string.
    auto conn = core::db::Connection::open(data.path() / "zindo.db");
    if (!conn) return "open: " + conn.error().message;
    auto st = (*conn)->prepare(sql);
    if (!st) return "prepare: " + st.error().message;
    auto row = st->step();
    if (!row) return "step: " + row.error().message;
    return *row ? st->text(0) : "";
  }
};

TEST_F(Store, IdentityAndFriends) {
  Json first = ok("get_identity");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  // The dumped text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(first.dump(), Json({{"id", first["id"]}, {"handle", ""}}).dump());
  EXPECT_TRUE(ok("set_handle", {{"handle", "ana"}}).is_null());
  EXPECT_EQ(ok("get_identity"), (Json{{"id", first["id"]}, {"handle", "ana"}}));
  ok("set_handle", {{"handle", ""}});
  EXPECT_EQ(ok("get_identity")["handle"], "");

  // A handle is not unique: adding it twice makes two friends with ids of their own, and removing
  // one by id leaves the other.
  Json a = ok("add_friend", {{"handle", "bo"}});
  Json b = ok("add_friend", {{"handle", "bo"}});
  EXPECT_NE(a["id"], b["id"]);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "handle", "friend_status", "presence",
                                            "agent_count", "last_seen", "added_at"}));
  EXPECT_EQ(a["friend_status"], "pending_out");
  EXPECT_EQ(a["presence"], "offline");
  EXPECT_EQ(a["agent_count"], 0);
  EXPECT_TRUE(a["last_seen"].is_null());
  EXPECT_EQ(ok("list_friends"), Json::array({a, b}));
  // An unknown id is no error; the command answers null as it does for a real removal.
  EXPECT_TRUE(ok("remove_friend", {{"id", "nobody"}}).is_null());
  ok("remove_friend", {{"id", a["id"]}});
  EXPECT_EQ(ok("list_friends"), Json::array({b}));
}

TEST_F(Store, CreateWorkspaceRefusesAndCanonicalises) {
  write_file(repos.path() / "file", "x");
  fs::create_symlink(repo("real"), repos.path() / "link");
  struct Case {
    std::string path;
    std::string want;
  } refusals[] = {
      {home.path().string(), "working directory may not be the user's home directory"},
      {"/", "working directory may not be the filesystem root"},
      {(repos.path() / "missing").string(),
       "working directory '" + (repos.path() / "missing").string() +
           "' is not accessible: No such file or directory (os error 2)"},
      {(repos.path() / "file").string(), "working directory must be a directory"},
  };
  // The messages are compared whole, including the system's error text and number, so a change of
  // wording in the store breaks this test.
  for (const auto& c : refusals)
    EXPECT_EQ(err("create_workspace", {{"name", "n"}, {"repoPath", c.path}}), c.want) << c.path;
  // A folder the user may not enter; the superuser enters every folder.
  fs::path closed = repo("closed");
  fs::permissions(closed, fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(err("create_workspace", {{"name", "n"}, {"repoPath", closed.string()}}),
              "working directory '" + closed.string() +
                  "' is not accessible: Permission denied (os error 13)");
  }
  // The rights are given back so that the folder can be read and removed with the rest. The empty
  // list that follows shows that no refusal left a row behind.
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_EQ(ok("list_workspaces"), Json::array());

  // A null branch becomes "main", while the empty string further down is kept as given. The link
  // is resolved, so the stored path is that of the real folder.
  Json w = ok("create_workspace",
              {{"name", ""}, {"repoPath", (repos.path() / "link").string()}, {"branch", nullptr}});
  EXPECT_EQ(w["repo_path"], repo("real").string());
  EXPECT_EQ(w["branch"], "main");
  EXPECT_EQ(w["name"], "");
  std::vector<std::string> keys;
  for (auto& [k, v] : w.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "repo_path", "branch", "created_at"}));
  // The ".." is resolved too, to the same folder as above; two workspaces may share one
  // repository.
  Json dotted =
      ok("create_workspace", {{"name", "d"},
                              {"repoPath", (repos.path() / "real" / ".." / "real").string()},
                              {"branch", ""}});
  EXPECT_EQ(dotted["repo_path"], repo("real").string());
  EXPECT_EQ(dotted["branch"], "");
  // Name and path are valid here, so decoding gets as far as the branch and reports its wrong
  // type.
  EXPECT_EQ(
      err("create_workspace", {{"name", "x"}, {"repoPath", repo("real").string()}, {"branch", 5}}),
      "invalid args `branch` for command `create_workspace`: invalid type: integer `5`, "
      "expected a string");
  // Arguments are decoded in order: the first bad one is reported.
  EXPECT_EQ(err("create_workspace", {{"repoPath", 5}}),
            "invalid args `name` for command `create_workspace`: command create_workspace "
            "missing required key name");
}

TEST_F(Store, PositionsRenameAndReorder) {
  std::vector<Json> ws;
  for (const char* n : {"a", "b", "c"})
    ws.push_back(ok("create_workspace", {{"name", n}, {"repoPath", repo("r").string()}}));
  // Read from the database because the workspace objects that the commands return carry no
  // position.
  auto position = [&](const Json& w) {
    return sql_text("SELECT position FROM workspaces WHERE id = '" + w["id"].get<std::string>() +
                    "'");
  };
  EXPECT_EQ(position(ws[0]), "0");
  EXPECT_EQ(position(ws[2]), "2");
  // Each named workspace gets its index in the list, and an unknown id still uses one up: "c" gets
  // 0, the unknown id takes 1, "a" gets 2. "b" keeps its old 1, so no two positions clash.
  ok("reorder_workspaces", {{"ids", {ws[2]["id"], "no-such-id", ws[0]["id"]}}});
  EXPECT_EQ(position(ws[2]), "0");
  EXPECT_EQ(position(ws[0]), "2");
  EXPECT_EQ(position(ws[1]), "1");  // not named, kept
  Json d = ok("create_workspace", {{"name", "d"}, {"repoPath", repo("r").string()}});
  EXPECT_EQ(position(d), "3");
  ok("rename_workspace", {{"workspaceId", ws[1]["id"]}, {"name", "B"}});
  EXPECT_TRUE(ok("rename_workspace", {{"workspaceId", "none"}, {"name", "x"}}).is_null());
  // The list follows position, not creation: c 0, B 1, a 2, d 3.
  Json list = ok("list_workspaces");
  std::vector<std::string> names;
  for (const auto& w : list) names.push_back(w["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "B", "a", "d"}));
  EXPECT_EQ(err("reorder_workspaces", {{"ids", "a"}}),
            "invalid args `ids` for command `reorder_workspaces`: invalid type: string \"a\", "
            "expected a sequence");
}

TEST_F(Store, WorkspaceStateLimitsAndRoundTrip) {
  Json w = ok("create_workspace", {{"name", "w"}, {"repoPath", repo("r").string()}});
  Json id = w["id"];
  // Two quotes and 4194302 letters make a valid JSON string of exactly 4 MiB, the largest state
  // accepted. One trailing space, still valid JSON, is then refused, so the limit applies to the
  // raw text.
  std::string exact = "\"" + std::string(4194304 - 2, 'x') + "\"";
  EXPECT_TRUE(ok("save_workspace_state", {{"workspaceId", id}, {"stateJson", exact}}).is_null());
  EXPECT_EQ(ok("restore_workspace", {{"workspaceId", id}}).get<std::string>().size(), 4194304u);
  EXPECT_EQ(err("save_workspace_state", {{"workspaceId", id}, {"stateJson", exact + " "}}),
            "workspace state too large (max 4 MB)");
  // Nothing at all, text after a complete value, a missing value and an unclosed array. Only the
  // prefix is compared, which leaves the parser's own wording free to change.
  for (std::string bad : {"", "{} x", "{\"a\":}", "[1,"}) {
    std::string e = err("save_workspace_state", {{"workspaceId", id}, {"stateJson", bad}});
    EXPECT_TRUE(e.starts_with("invalid workspace state JSON: ")) << bad << " -> " << e;
  }
  // Any JSON value will do, not just an object, and the text comes back byte for byte with its
  // spaces and newline.
  for (std::string good : {"null", " 42 ", "[1, 2]", "{ \"b\": 1,  \"a\": [] }\n"}) {
    ok("save_workspace_state", {{"workspaceId", id}, {"stateJson", good}});
    EXPECT_EQ(ok("restore_workspace", {{"workspaceId", id}}), good);
  }
  // Saving for an unknown workspace fails on the foreign key, while restoring one gives an empty
  // string. A deleted workspace restores the same way, so its saved state is no longer reachable.
  EXPECT_EQ(err("save_workspace_state", {{"workspaceId", "ghost"}, {"stateJson", "{}"}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(ok("restore_workspace", {{"workspaceId", "ghost"}}), "");
  ok("delete_workspace", {{"workspaceId", id}});
  EXPECT_EQ(ok("restore_workspace", {{"workspaceId", id}}), "");
  EXPECT_EQ(ok("list_workspaces"), Json::array());
}

TEST_F(Store, QueueImagesAndRows) {
  fs::path queue = data.path() / "queue-images";
  // Without images no folder is made for the item; the next case, a pair with no bytes, does make
  // one but leaves it empty.
  Json plain = ok("queue_add", {{"text", ""}, {"imageData", Json::array()}});
  EXPECT_EQ(plain["image_paths"], "[]");
  EXPECT_FALSE(fs::exists(queue / plain["id"].get<std::string>()));
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "text", "image_paths", "status", "workspace_id",
                                      "agent_id", "target_label", "created_at", "launched_at"}));
  EXPECT_EQ(plain["status"], "queued");
  for (const char* k : {"workspace_id", "agent_id", "target_label", "launched_at"})
    EXPECT_TRUE(plain[k].is_null()) << k;

  Json empty_only = ok("queue_add", {{"text", "t"}, {"imageData", {{Json::array(), "png"}}}});
  EXPECT_EQ(empty_only["image_paths"], "[]");
  EXPECT_TRUE(fs::is_empty(queue / empty_only["id"].get<std::string>()));

  Json mixed =
      ok("queue_add",
         {{"text", "look"},
          {"imageData", {{{1, 2}, " .PNG"}, {Json::array(), "png"}, {{3}, "jpeg"}, {{4}, "exe"}}}});
  // Numbers count only the images kept, so the empty second pair leaves no gap. " .PNG" is trimmed
  // and lowered to png, jpeg becomes jpg, and the unlisted exe is stored as png.
  EXPECT_EQ(mixed["image_paths"], R"(["img-1.png","img-2.jpg","img-3.png"])");
  fs::path folder = queue / mixed["id"].get<std::string>();
  EXPECT_EQ(read_file(folder / "img-1.png"), std::string("\x01\x02", 2));
  EXPECT_EQ(read_file(folder / "img-2.jpg"), "\x03");
  struct stat st {};
  ::stat(folder.c_str(), &st);
  // Folder and images are open to their owner alone; the mask 0777 strips the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((folder / "img-1.png").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A malformed pair refuses the whole request before anything is stored.
  EXPECT_EQ(err("queue_add", {{"text", "x"}, {"imageData", {{{1}, "png", "extra"}}}}),
            "invalid args `imageData` for command `queue_add`: invalid length 3, expected fewer "
            "elements in array");
  // Still the three items added above.
  EXPECT_EQ(ok("queue_list").size(), 3u);

  // Text edits only while queued.
  ok("queue_update_text", {{"id", mixed["id"]}, {"text", "edited"}});
  // The status is changed directly in the database. The edit that follows is answered as a success
  // but changes nothing, so a caller cannot tell from the answer that it came too late.
  sql_text("UPDATE prompt_queue_items SET status = 'launched' WHERE id = '" +
           plain["id"].get<std::string>() + "'");
  ok("queue_update_text", {{"id", plain["id"]}, {"text", "too late"}});
  Json list = ok("queue_list");
  // Items are listed in the order they were added: 0 is plain, 2 is mixed.
  EXPECT_EQ(list[0]["text"], "");
  EXPECT_EQ(list[0]["status"], "launched");
  EXPECT_EQ(list[2]["text"], "edited");

  // Deleting never reaches outside the queue folder.
  write_file(data.path() / "keep.txt", "keep");
  // The one-byte id is built with an explicit length, as a plain literal would end at the zero
  // byte and repeat the empty id. All five are answered with null and leave the files alone.
  for (std::string id :
       std::vector<std::string>{"..", ".", "", "../keep.txt", std::string("\0", 1)})
    EXPECT_TRUE(ok("queue_delete", {{"id", id}}).is_null()) << id;
  EXPECT_TRUE(fs::exists(data.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(folder));
  ok("queue_delete", {{"id", mixed["id"]}});
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(queue));
  // Three items less the one deleted by its real id; the odd ids removed no row.
  EXPECT_EQ(ok("queue_list").size(), 2u);
}

}  // namespace
}  // namespace zindo::testing
