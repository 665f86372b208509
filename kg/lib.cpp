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

core::Result<void> KnowledgeGraph::ensure_event_schema() const {
  return ensure_schema(*pool_);
}

core::Result<std::optional<std::pair<std::string, std::optional<std::string>>>>
KnowledgeGraph::primary_membership(const std::string& person_id) const {
  auto rows =
      ZTRY(pool_->exec("SELECT org_id::text AS org_id, team_id::text AS team_id FROM kg_membership "
                       "WHERE person_id = $1 ORDER BY created_at ASC LIMIT 1",
                       {pg::Param(person_id)}));
  if (rows.size() == 0) return std::nullopt;
  auto org = ZTRY(rows[0].text("org_id"));
  auto team = ZTRY(rows[0].opt_text("team_id"));
  return std::make_pair(std::move(org), std::move(team));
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
