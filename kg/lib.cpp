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

core::Result<bool> KnowledgeGraph::has_stored_fts() const {
  int known = stored_fts_->load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  auto rows = ZTRY(pool().exec(
      "SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('kg_node') "
      "AND attname = 'fts' AND NOT attisdropped) AS present"));
  bool present = ZTRY(rows[0].boolean("present"));
  stored_fts_->store(present ? 1 : 0, std::memory_order_relaxed);
  return present;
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
