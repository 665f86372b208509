// The process's text embedder: BGE small en v1.5 (a BERT-style sentence encoder in ONNX
// form) run on the CPU with ONNX Runtime, giving 384 L2-normalised floats per text (the [CLS]
// token's hidden state, inputs cut to 512 tokens). There is one embedder per process, shared
// by every graph handle, with the states Idle, Loading, Ready and Failed; Ready and Failed
// are final. Loading (with the first download of the model files into `embed-models` in the
// shared data directory) runs on its own thread "kg-embed-warm", so nothing waits for it.
// Embeddings are best effort: every call that finds no model, or fails, yields no vector.
//
// All functions may be called from any thread. The embedding calls block the calling thread
// for the inference; run them off any thread that must stay responsive.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zindo::kg {
class KnowledgeGraph;
}

namespace zindo::kg::embed {

inline constexpr std::size_t kDimensions = 384;
inline constexpr std::size_t kMaxTokens = 512;
inline constexpr std::size_t kMaxChars = 1000;

using Vector = std::vector<float>;

// A loaded sentence encoder. Inferences on one model run one at a time.
class Model {
 public:
  // Loads `model.onnx` and `tokenizer.json` from `folder`.
  static core::Result<std::shared_ptr<Model>> load(const std::filesystem::path& folder);
  ~Model();

  // One vector per text, in input order; the error is ONNX Runtime's text.
  core::Result<std::vector<Vector>> embed(const std::vector<std::string>& texts);

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the model's files live and come from.
std::filesystem::path cache_dir();  // "embed-models" in the shared data directory
inline constexpr const char* kModelRepo = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kModelFolder = "bge-small-en-v1.5";

// Starts loading on "kg-embed-warm" when the embedder is Idle; otherwise does nothing.
void warm();
// The model when Ready; otherwise none, after starting the load if it was Idle.
std::shared_ptr<Model> ready();
// Switches embeddings off for the process if nothing has asked for the model yet.
void disable();
bool is_ready();
bool is_failed();

// The text a node is embedded from: the trimmed label, then a line feed and the trimmed body
// when the body is not blank, cut to 1000 characters.
std::string embed_input(std::string_view label, const std::optional<std::string>& body);
// The first n characters (Unicode scalar values) of a UTF-8 text, cut on a boundary.
std::string truncate_chars(std::string_view text, std::size_t n);

// Vectors of 384 values for the texts, or none when no model is ready, inference fails or
// the model gives vectors of another size (the whole batch is then dropped, with a warning).
// An empty list gives an empty list without looking at the model.
std::optional<std::vector<Vector>> try_embed_batch(const std::vector<std::string>& texts);
// One text, cut to 1000 characters first.
std::optional<Vector> try_embed(std::string_view text);

// pgvector's text form of a vector, "[0.1,-0.2,...]", exact for every float.
std::string to_pgvector(const Vector& v);
// pgvector's binary form (what a bound parameter sends): dimension count, a zero, then the
// floats, all in network byte order.
std::string to_pgvector_binary(const Vector& v);

// What storing vectors needs of a graph database.
struct PendingNode {
  std::string id;
  std::string label;
  std::optional<std::string> body;
};
class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // The `limit` newest nodes that have no vector yet.
  virtual core::Result<std::vector<PendingNode>> unembedded(int limit) = 0;
  // Sets a node's vector; with `only_if_missing` a vector already there is kept.
  virtual core::Result<void> store(const std::string& id, const Vector& v,
                                   bool only_if_missing) = 0;
};

struct BackfillPacing {
  std::chrono::milliseconds model_poll{2000};
  std::chrono::milliseconds pause{750};
  int batch = 64;
  int max_batches = 512;
};

// Embeds stored nodes that have none, newest first, in batches, once the model is ready;
// ends when the embedder fails, nothing is left, a step fails or after `max_batches`.
// Blocks the calling thread.
void backfill_embeddings(VectorStore& store, const BackfillPacing& pacing = {});

// Once per process: starts the backfill on its own detached thread. Later calls, from any
// handle, do nothing. Always warms the embedder.
void init_embeddings(std::shared_ptr<VectorStore> store);

// Queues the embedding of a node just written and returns at once; the vector replaces any
// the node had. Jobs run one after another on the embedder's worker thread; the outcome is
// never reported.
void spawn_embed(std::shared_ptr<VectorStore> store, std::string node_id, std::string_view label,
                 const std::optional<std::string>& body);

// The vector store over a graph handle's pool: kg_node's embedding column.
std::shared_ptr<VectorStore> graph_store(const KnowledgeGraph& kg);

// Plugs the embedder into every graph handle of the process: opening one warms the model
// and starts the backfill (once per process, on the first handle's graph); knowledge writes
// queue their node's vector. Both programs call it once at start-up.
void install_graph_hooks();

namespace testing {
// Puts the process's embedder back to Idle (waiting for a load in progress) and makes it
// take its model files from `data_dir`/embed-models; empty means the shared data directory.
void reset(const std::filesystem::path& data_dir = {});
// Waits until queued write-time embeddings have run.
void drain();
// Waits until a backfill started by init_embeddings has ended; false after `limit`.
bool wait_backfill_end(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace zindo::kg::embed
