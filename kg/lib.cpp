/*
 * Opens the graph over a connection pool, lets other code hook in embedding work, and remembers
 * which full-text search structures the database has. Both ways of opening build the pool and then
 * run the on_open hook; they differ in the acquire timeout and in the flag given to the pool. The
 * hooks are shared by the whole process behind one mutex.
 */
#include "kg/lib.hpp"

#include <mutex>

#include "kg/schema.hpp"

namespace zindo::kg {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}
EmbedHooks& hooks() {
  static EmbedHooks h;
  return h;
}
// Returns a copy, so a hook runs with the mutex released and may itself call set_embed_hooks
// without deadlocking.
EmbedHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}

}  // namespace

void set_embed_hooks(EmbedHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

pg::PoolOptions eager_pool_options() {
  pg::PoolOptions o;
  o.max_connections = 8;
  o.acquire_timeout = std::chrono::seconds(30);
  return o;
}

pg::PoolOptions lazy_pool_options() {
  pg::PoolOptions o = eager_pool_options();
  o.acquire_timeout = std::chrono::seconds(3);
  return o;
}

core::Result<KnowledgeGraph> KnowledgeGraph::connect(const std::string& url) {
  KnowledgeGraph kg(ZTRY(pg::Pool::open(url, eager_pool_options(), true)));
  kg.init_embeddings();
  return kg;
}

core::Result<KnowledgeGraph> KnowledgeGraph::connect_lazy(const std::string& url) {
  KnowledgeGraph kg(ZTRY(pg::Pool::open(url, lazy_pool_options(), false)));
  kg.init_embeddings();
  return kg;
}

namespace {
constexpr int kStoredFts = 1;
constexpr int kSearchTable = 2;
}  // namespace

core::Result<int> KnowledgeGraph::search_documents() const {
  // A negative value means the database has not been asked. Relaxed order is enough because the
  // mask stands alone; threads arriving together may each run the query.
  int known = documents_->load(std::memory_order_relaxed);
  if (known >= 0) return known;
  auto rows = ZTRY(pool().exec(search_documents_query()));
  // Stored without a copy gives 1, a copy alone gives 2, both give 3.
  int mask = (ZTRY(rows[0].boolean("stored")) ? kStoredFts : 0) |
             (ZTRY(rows[0].boolean("copy")) ? kSearchTable : 0);
  documents_->store(mask, std::memory_order_relaxed);
  return mask;
}

core::Result<bool> KnowledgeGraph::has_stored_fts() const {
  return (ZTRY(search_documents()) & kStoredFts) != 0;
}

core::Result<bool> KnowledgeGraph::has_search_table() const {
  return (ZTRY(search_documents()) & kSearchTable) != 0;
}

core::Result<void> KnowledgeGraph::ensure_event_schema() const {
  return ensure_schema(*pool_);
}

void KnowledgeGraph::init_embeddings() const {
  auto h = current_hooks();
  if (h.on_open) h.on_open(*this);
}

void KnowledgeGraph::spawn_embed(const std::string& node_id, const std::string& label,
                                 const std::optional<std::string>& body) const {
  auto h = current_hooks();
  if (h.embed_node) h.embed_node(*this, node_id, label, body);
}

}  // namespace zindo::kg
