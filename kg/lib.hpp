// KnowledgeGraph: a handle on one graph database. It holds one shared PostgreSQL pool and
// nothing else, so copies are cheap and share the pool. `connect` opens a connection before
// returning (one-shot maintenance commands); `connect_lazy` only checks the URL (the MCP
// server, hooks and the desktop's connection cache), and its pool gives up waiting for a
// connection after 3 s, so a database that is down fails each operation quickly.
//
// Embeddings are the embedder's business: opening a handle calls the registered embedder
// hooks (warm-up and backfill), and knowledge writes ask for a node's vector through
// `spawn_embed`. Without hooks both do nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "kg/pg.hpp"

namespace zindo::kg {

class KnowledgeGraph;

// What the embedder plugs into every handle. Each hook must return at once: heavy work goes
// to the embedder's own threads.
struct EmbedHooks {
  // After a handle is opened (`init_embeddings`).
  std::function<void(const KnowledgeGraph&)> on_open;
  // After a knowledge node was inserted or updated (or a File node inserted, without body).
  std::function<void(const KnowledgeGraph&, const std::string& node_id, const std::string& label,
                     const std::optional<std::string>& body)>
      embed_node;
};
// Installs the process's hooks (replacing earlier ones).
void set_embed_hooks(EmbedHooks hooks);

pg::PoolOptions eager_pool_options();  // 8 connections, 30 s to acquire
pg::PoolOptions lazy_pool_options();   // 8 connections, 3 s to acquire

class KnowledgeGraph {
 public:
  static core::Result<KnowledgeGraph> connect(const std::string& url);
  static core::Result<KnowledgeGraph> connect_lazy(const std::string& url);
  explicit KnowledgeGraph(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  // Brings the database to the current schema (see kg/schema.hpp).
  core::Result<void> ensure_event_schema() const;

  // The organisation id and optional team id (UUID texts) of the person's earliest
  // membership row; none when the person has no membership (kg/membership.hpp writes them).
  core::Result<std::optional<std::pair<std::string, std::optional<std::string>>>>
  primary_membership(const std::string& person_id) const;

  void init_embeddings() const;

  void spawn_embed(const std::string& node_id, const std::string& label,
                   const std::optional<std::string>& body) const;

  pg::Pool& pool() const { return *pool_; }
  const std::shared_ptr<pg::Pool>& shared_pool() const { return pool_; }

  // Whether kg_node holds the stored full-text document `fts`. A graph last set up by an
  // older version lacks it until an administrator's start adds it, and a server on the
  // runtime role cannot add it: searches then build the document per row. Asked once per
  // handle (copies share the answer), together with has_search_table.
  core::Result<bool> has_stored_fts() const;
  // Whether the graph has its narrow search copy `kg_node_search` with every trigger that
  // keeps it in step (see kg/schema.cpp); where it has not, searches read kg_node.
  core::Result<bool> has_search_table() const;

 private:
  core::Result<int> search_documents() const;

  std::shared_ptr<pg::Pool> pool_;
  // -1 until asked, then a mask of kStoredFts and kSearchTable.
  std::shared_ptr<std::atomic<int>> documents_ = std::make_shared<std::atomic<int>>(-1);
};

}  // namespace zindo::kg
