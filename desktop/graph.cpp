#include "desktop/graph.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "core/paths.hpp"
#include "kg/requests.hpp"
#include "pty/egress.hpp"

namespace zindo::desktop::graph {

namespace {

constexpr auto kMembershipLimit = std::chrono::milliseconds(400);

std::mutex g_cache_mu;
std::map<std::string, kg::KnowledgeGraph>& cache() {
  static auto* m = new std::map<std::string, kg::KnowledgeGraph>();
  return *m;
}

core::Result<std::string> resolve(const std::string& key) {
  if (!key.empty() && key != "zindo-local") return key;
  auto text = pty::read_private_file(core::paths::shared_data_dir() / "graph" / "runtime-url");
  if (!text)
    return std::unexpected(std::move(text).error().context("the local graph engine is not set up"));
  std::string url(kg::trim_white_space(*text));
  if (url.empty()) return core::fail("the local graph engine is not set up");
  return url;
}

}  // namespace

core::Result<kg::KnowledgeGraph> kg(const std::string& key) {
  std::string url = ZTRY(resolve(key));
  std::lock_guard lock(g_cache_mu);
  auto it = cache().find(url);
  if (it != cache().end()) return it->second;
  auto handle = ZTRY(kg::KnowledgeGraph::connect_lazy(url));
  cache().emplace(url, handle);
  return handle;
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

struct Lookup {
  explicit Lookup(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  bool done = false;  // touched only on the strand
  std::optional<Membership> result;
};

asio::awaitable<std::optional<Membership>> await_lookup(std::shared_ptr<Lookup> lookup) {
  if (!lookup->done) {
    asio::error_code ec;
    co_await lookup->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return lookup->done ? lookup->result : std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Membership>> primary_membership(Runtime& runtime,
                                                              std::string person_id) {
  // The query runs on the blocking pool; a graph that never answers keeps only that worker,
  // never the launch, waiting.
  auto lookup = std::make_shared<Lookup>(asio::make_strand(runtime.io()));
  lookup->timer.expires_after(kMembershipLimit);
  runtime.post_blocking([lookup, person_id = std::move(person_id)] {
    std::optional<Membership> found;
    if (auto handle = kg("zindo-local")) {
      if (auto row = handle->primary_membership(person_id); row && *row)
        found = Membership{(*row)->first, (*row)->second};
    }
    asio::post(lookup->strand, [lookup, found = std::move(found)]() mutable {
      lookup->result = std::move(found);
      lookup->done = true;
      lookup->timer.cancel();
    });
  });
  co_return co_await asio::co_spawn(lookup->strand, await_lookup(lookup), asio::use_awaitable);
}

}  // namespace zindo::desktop::graph
