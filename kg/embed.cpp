/*
 * Computes text embeddings with an ONNX model and stores them on graph nodes, without making
 * callers wait for the model to load. One process-wide Embedder moves from Idle through Loading to
 * Ready or Failed; the load runs on its own thread, and until it succeeds requests yield no
 * vector. Nodes get vectors in two ways: spawn_embed queues a job on a single worker thread at
 * write time, and a backfill thread, started at most once, fills in nodes that have none. Both
 * build their text with embed_input and write through a VectorStore. Embedder and Worker have
 * separate mutexes, and Model serializes inference with its own.
 */
#include "kg/embed.hpp"

#include <dlfcn.h>
#include <fmt/core.h>
#include <onnxruntime_c_api.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "kg/lib.hpp"
#include "kg/model_hub.hpp"
#include "kg/tokenizer.hpp"

#ifndef ZINDO_ONNXRUNTIME_LIB
// The library is opened by name at run time, and a build may define its own path; this name is the
// default.
#define ZINDO_ONNXRUNTIME_LIB "libonnxruntime.so.1"
#endif

namespace zindo::kg::embed {
namespace {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

constexpr const char* kTarget = "zindo_kg::embed";
constexpr std::size_t kBatchSize = 256;  // texts per inference run

std::string describe(const core::Error& e) {
  std::string s = e.message;
  for (const auto& c : e.causes) s += ": " + c;
  return s;
}

// ---- ONNX Runtime, opened at run time ----

Result<const OrtApi*> ort_api() {
  // A static local runs its initializer once, even with several threads arriving together. A
  // failure is kept as well, so a library that could not be loaded is not tried again in this
  // process.
  static const Result<const OrtApi*> api = []() -> Result<const OrtApi*> {
    void* lib = dlopen(ZINDO_ONNXRUNTIME_LIB, RTLD_NOW | RTLD_LOCAL);
    // The configured path may not exist on this machine, so the loader's normal search gets a
    // second chance. dlerror then describes this later attempt.
    if (!lib) lib = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(fmt::format("cannot load ONNX Runtime: {}", dlerror()));
    using GetBase = const OrtApiBase* (*)();
    // This is the one symbol looked up by name; the other runtime calls go through the function
    // table it leads to.
    auto get_base = reinterpret_cast<GetBase>(dlsym(lib, "OrtGetApiBase"));
    if (!get_base) return fail("cannot load ONNX Runtime: OrtGetApiBase is missing");
    const OrtApiBase* base = get_base();
    const OrtApi* a = base->GetApi(ORT_API_VERSION);
    // GetApi answers null when the loaded library is older than the headers this was built with.
    if (!a) {
      return fail(fmt::format("ONNX Runtime {} does not offer API version {}",
                              base->GetVersionString(), ORT_API_VERSION));
    }
    return a;  // the library stays loaded for the life of the process
  }();
  return api;
}

// Turns the C API's status into a Result; a null status means success. The message belongs to the
// status, so it is copied before the status is released.
Result<void> check(const OrtApi* api, OrtStatus* status) {
  if (!status) return {};
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return fail(std::move(message));
}

Result<OrtEnv*> ort_env(const OrtApi* api) {
  static const Result<OrtEnv*> env = [api]() -> Result<OrtEnv*> {
    OrtEnv* e = nullptr;
    ZTRY(check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "zindo", &e)));
    return e;  // kept for the process: sessions may outlive any owner we could name
  }();
  return env;
}

// The release functions live in the runtime's table, so the deleter has to carry the api pointer.
// The general operator() has no body: a handle type needs its own specialization below, or the
// program does not link.
template <class T>
struct OrtDeleter {
  const OrtApi* api;
  void operator()(T* p) const;
};
template <>
void OrtDeleter<OrtSession>::operator()(OrtSession* p) const {
  api->ReleaseSession(p);
}
template <>
void OrtDeleter<OrtValue>::operator()(OrtValue* p) const {
  api->ReleaseValue(p);
}
template <>
void OrtDeleter<OrtMemoryInfo>::operator()(OrtMemoryInfo* p) const {
  api->ReleaseMemoryInfo(p);
}
template <>
void OrtDeleter<OrtSessionOptions>::operator()(OrtSessionOptions* p) const {
  api->ReleaseSessionOptions(p);
}
template <>
void OrtDeleter<OrtTensorTypeAndShapeInfo>::operator()(OrtTensorTypeAndShapeInfo* p) const {
  api->ReleaseTensorTypeAndShapeInfo(p);
}
template <class T>
using OrtPtr = std::unique_ptr<T, OrtDeleter<T>>;

enum class Input { Ids, Mask, TypeIds };

Result<std::vector<std::string>> names(const OrtApi* api, OrtSession* s, bool inputs) {
  OrtAllocator* alloc = nullptr;
  ZTRY(check(api, api->GetAllocatorWithDefaultOptions(&alloc)));
  std::size_t n = 0;
  ZTRY(check(api, inputs ? api->SessionGetInputCount(s, &n) : api->SessionGetOutputCount(s, &n)));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    ZTRY(check(api, inputs ? api->SessionGetInputName(s, i, alloc, &name)
                           : api->SessionGetOutputName(s, i, alloc, &name)));
    // The runtime allocated the name, so it is copied here and handed back to the same allocator.
    out.emplace_back(name);
    ZTRY(check(api, api->AllocatorFree(alloc, name)));
  }
  return out;
}

// ---- text helpers ----

bool is_continuation(char b) {
  // In UTF-8 the bytes after a character's first have 10 as their top bits: of the two bytes of
  // "é", C3 and A9, only A9 matches.
  return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
}

// ---- the process's embedder ----

enum class State { Idle, Loading, Ready, Failed };

// `mu` guards the state, the model, the data folder and the backfill count. A load goes from Idle
// to Loading and ends in Ready or Failed; outside the test reset nothing leads back, so a failed
// load is final for the process. The model is set in the same locked step as Ready, so whoever
// sees Ready under the lock also has a model.
struct Embedder {
  std::mutex mu;
  std::condition_variable settled;  // a load ended
  State state = State::Idle;
  std::shared_ptr<Model> model;
  fs::path data_dir;  // set by tests only
  std::atomic<bool> backfill_spawned{false};
  int backfills_ended = 0;  // under `mu`
  std::condition_variable backfill_ended;
};

// Never destroyed: the warm-up thread and the background jobs may still run at exit.
Embedder& embedder() {
  static Embedder* e = new Embedder;
  return *e;
}

Result<std::shared_ptr<Model>> load_model() {
  fs::path folder = cache_dir() / kModelFolder;
  // The second name of each pair has to match the file name that Model::load opens in the folder.
  ZTRY(hub::ensure_files(hub::address(), kModelRepo, "main",
                         {{"onnx/model.onnx", "model.onnx"}, {"tokenizer.json", "tokenizer.json"}},
                         folder));
  return Model::load(folder);
}

void warm_up() {
  // Loading runs without the lock, so other threads can still ask for the state and get an
  // immediate answer.
  auto loaded = load_model();
  Embedder& e = embedder();
  if (!loaded) {
    core::log::warn(kTarget, "kg embedder init failed — semantic search off, FTS only: " +
                                 describe(loaded.error()));
  }
  {
    std::lock_guard lock(e.mu);
    if (loaded) {
      e.model = std::move(*loaded);
      e.state = State::Ready;
    } else {
      e.state = State::Failed;
    }
  }
  // Wakes whoever waits for Loading to end; testing::reset does.
  e.settled.notify_all();
}

// Jobs of the write-time embeddings, run in order on one thread.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // the thread exists
  int busy = 0;          // jobs taken and not yet finished
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

void worker_loop() {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return !w.jobs.empty(); });
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    // Counted under the same lock that took the job out, so drain cannot find the queue empty
    // while a job is still to run.
    ++w.busy;
    // The job runs unlocked, so spawn_embed can go on queueing during a slow inference.
    lock.unlock();
    try {
      job();
    } catch (...) {  // a failed embedding is dropped like any other
    }
    lock.lock();
    --w.busy;
    w.cv.notify_all();
  }
}

}  // namespace

// ---- Model ----

struct Model::Impl {
  const OrtApi* api = nullptr;
  // The api pointer is null until load replaces these two. That does no harm, because unique_ptr
  // does not call its deleter for a null handle.
  OrtPtr<OrtSession> session{nullptr, {nullptr}};
  OrtPtr<OrtMemoryInfo> memory{nullptr, {nullptr}};
  std::vector<std::string> input_names;
  // Parallel to input_names: entry i says which array feeds the input named at i.
  std::vector<Input> inputs;
  std::string output_name;
  std::optional<Tokenizer> tokenizer;
  std::mutex mu;  // one inference at a time

  Result<std::vector<Vector>> run(const std::vector<std::string>& texts, std::size_t from,
                                  std::size_t count);
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
Model::~Model() = default;

Result<std::shared_ptr<Model>> Model::load(const fs::path& folder) {
  // The tokenizer is read first, so a missing or bad file fails before the runtime is opened.
  Tokenizer tokenizer = ZTRY(Tokenizer::from_file(folder / "tokenizer.json", kMaxTokens));
  const OrtApi* api = ZTRY(ort_api());
  OrtEnv* env = ZTRY(ort_env(api));
  auto impl = std::make_unique<Impl>();
  impl->api = api;
  impl->tokenizer = std::move(tokenizer);

  OrtSessionOptions* raw_options = nullptr;
  ZTRY(check(api, api->CreateSessionOptions(&raw_options)));
  // Each raw handle goes into an owner as soon as it exists, so the early returns further down
  // release it.
  OrtPtr<OrtSessionOptions> options(raw_options, {api});
  fs::path model_path = folder / "model.onnx";
  OrtSession* session = nullptr;
  ZTRY_CTX(check(api, api->CreateSession(env, model_path.c_str(), options.get(), &session)),
           fmt::format("cannot load {}", model_path.string()));
  impl->session = OrtPtr<OrtSession>(session, {api});

  impl->input_names = ZTRY(names(api, session, true));
  for (const auto& n : impl->input_names) {
    if (n == "input_ids") {
      impl->inputs.push_back(Input::Ids);
    } else if (n == "attention_mask") {
      impl->inputs.push_back(Input::Mask);
    } else if (n == "token_type_ids") {
      impl->inputs.push_back(Input::TypeIds);
    } else {
      // An unknown input is refused while loading, where the failure is logged once, and not at
      // every inference.
      return fail(
          fmt::format("the model asks for input \"{}\", which the embedder cannot feed", n));
    }
  }
  // The mask and the type ids are optional: run feeds just the inputs listed here. Without token
  // ids the output could not depend on the text.
  if (std::find(impl->inputs.begin(), impl->inputs.end(), Input::Ids) == impl->inputs.end()) {
    return fail("the model takes no input_ids");
  }
  auto outputs = ZTRY(names(api, session, false));
  if (outputs.empty()) return fail("the model has no output");
  auto hidden = std::find(outputs.begin(), outputs.end(), "last_hidden_state");
  impl->output_name = hidden != outputs.end() ? *hidden : outputs.front();

  OrtMemoryInfo* memory = nullptr;
  ZTRY(check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)));
  impl->memory = OrtPtr<OrtMemoryInfo>(memory, {api});
  return std::shared_ptr<Model>(new Model(std::move(impl)));
}

Result<std::vector<Vector>> Model::embed(const std::vector<std::string>& texts) {
  // Held across all batches, so a large backfill batch makes a single prompt wait its turn. If one
  // batch fails, the whole call fails.
  std::lock_guard lock(impl_->mu);
  std::vector<Vector> out;
  out.reserve(texts.size());
  // 600 texts run as batches of 256, 256 and 88, and the vectors keep the order of the texts.
  for (std::size_t from = 0; from < texts.size(); from += kBatchSize) {
    auto part = ZTRY(impl_->run(texts, from, std::min(kBatchSize, texts.size() - from)));
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Vector>> Model::Impl::run(const std::vector<std::string>& texts,
                                             std::size_t from, std::size_t count) {
  std::vector<Encoding> enc;
  enc.reserve(count);
  // Starting at 1 keeps the tensors from having a zero-length dimension when no text yields a
  // token.
  std::size_t seq = 1;
  for (std::size_t i = 0; i < count; ++i) {
    enc.push_back(tokenizer->encode(texts[from + i]));
    seq = std::max(seq, enc.back().ids.size());
  }
  // Shorter texts are padded to the longest; the mask hides the padding from the model.
  const int64_t pad = tokenizer->pad_id();
  // Flat row-major arrays, with text b starting at b * seq. Texts of 3 and 5 tokens give seq 5 and
  // 10 entries, and the first mask row is 1 1 1 0 0.
  std::vector<int64_t> ids(count * seq, pad), mask(count * seq, 0), types(count * seq, 0);
  for (std::size_t b = 0; b < count; ++b) {
    const Encoding& e = enc[b];
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + b * seq);
    std::copy(e.type_ids.begin(), e.type_ids.end(), types.begin() + b * seq);
    std::fill_n(mask.begin() + b * seq, e.ids.size(), 1);
  }
  const int64_t shape[2] = {static_cast<int64_t>(count), static_cast<int64_t>(seq)};
  std::vector<OrtPtr<OrtValue>> values;
  std::vector<const OrtValue*> value_ptrs;
  std::vector<const char*> in_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto& data = inputs[i] == Input::Ids ? ids : inputs[i] == Input::Mask ? mask : types;
    OrtValue* v = nullptr;
    // The tensor uses this buffer in place and does not copy it. So ids, mask and types must stay
    // alive and keep their size until Run has returned.
    ZTRY(check(api, api->CreateTensorWithDataAsOrtValue(memory.get(), data.data(),
                                                        data.size() * sizeof(int64_t), shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v)));
    values.emplace_back(v, OrtDeleter<OrtValue>{api});
    value_ptrs.push_back(v);
    in_names.push_back(input_names[i].c_str());
  }
  const char* out_name = output_name.c_str();
  OrtValue* raw_out = nullptr;
  // A null raw_out asks the runtime to allocate the output, which is then ours to release.
  ZTRY(check(api, api->Run(session.get(), nullptr, in_names.data(), value_ptrs.data(),
                           value_ptrs.size(), &out_name, 1, &raw_out)));
  OrtPtr<OrtValue> output(raw_out, {api});

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  ZTRY(check(api, api->GetTensorTypeAndShape(raw_out, &raw_info)));
  OrtPtr<OrtTensorTypeAndShapeInfo> info(raw_info, {api});
  ONNXTensorElementDataType type;
  ZTRY(check(api, api->GetTensorElementType(raw_info, &type)));
  std::size_t rank = 0;
  ZTRY(check(api, api->GetDimensionsCount(raw_info, &rank)));
  std::vector<int64_t> dims(rank);
  ZTRY(check(api, api->GetDimensions(raw_info, dims.data(), rank)));
  // Two layouts are accepted: [texts, positions, dim] holds hidden states, and [texts, dim]
  // already has one vector per text.
  bool hidden_states = rank == 3 && dims[1] == shape[1];
  // The rank is tested before dims[0] and dims.back() are read, so an output without dimensions is
  // refused and not indexed.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || (rank != 2 && !hidden_states) ||
      dims[0] != shape[0] || dims.back() <= 0) {
    return fail(fmt::format("the model's output \"{}\" is not a float tensor of hidden states",
                            output_name));
  }
  float* data = nullptr;
  // The pointer leads into the output tensor and is valid as long as `output` lives.
  ZTRY(check(api, api->GetTensorMutableData(raw_out, reinterpret_cast<void**>(&data))));

  // [CLS] pooling: the first position's hidden state, scaled to unit length.
  const auto dim = static_cast<std::size_t>(dims.back());
  // The distance between the first positions of two texts. With seq 5 and dim 4 it is 20, so text
  // 1 starts at value 20; with rank 2 it is just 4.
  const std::size_t stride = hidden_states ? seq * dim : dim;
  std::vector<Vector> out(count);
  for (std::size_t b = 0; b < count; ++b) {
    const float* row = data + b * stride;
    double sum = 0;
    for (std::size_t k = 0; k < dim; ++k) sum += double(row[k]) * row[k];
    // The tiny addend keeps a row of zeros from dividing by zero. A row of 3 and 4 has norm 5 and
    // becomes 0.6 and 0.8.
    const float norm = static_cast<float>(std::sqrt(sum)) + 1e-12f;
    out[b].resize(dim);
    for (std::size_t k = 0; k < dim; ++k) out[b][k] = row[k] / norm;
  }
  return out;
}

// ---- the embedder's state ----

fs::path cache_dir() {
  fs::path base;
  {
    // Takes the embedder's lock, which is not recursive, so this must not be called with it held.
    // Only the copy is made under the lock.
    std::lock_guard lock(embedder().mu);
    base = embedder().data_dir;
  }
  if (base.empty()) base = core::paths::shared_data_dir();
  return base / "embed-models";
}

void warm() {
  Embedder& e = embedder();
  {
    std::lock_guard lock(e.mu);
    // Test and change happen under one lock, so of several callers a single one starts the load.
    // Once it has ended, in success or failure, this does nothing.
    if (e.state != State::Idle) return;
    e.state = State::Loading;
  }
  try {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "kg-embed-warm");
      warm_up();
    });
    t.detach();
  } catch (const std::system_error&) {
    {
      // Without this step the state would stay Loading, and both the backfill and testing::reset
      // would wait without end.
      std::lock_guard lock(e.mu);
      e.state = State::Failed;
    }
    e.settled.notify_all();
  }
}

std::shared_ptr<Model> ready() {
  {
    // The lock has to be gone before warm() runs, which takes the same mutex. The caller gets null
    // now, and a model from a later call once the load is done.
    std::lock_guard lock(embedder().mu);
    if (embedder().state == State::Ready) return embedder().model;
  }
  warm();
  return nullptr;
}

void disable() {
  std::lock_guard lock(embedder().mu);
  // Works only before a load has begun. Marking the state Failed makes later warm() calls return
  // at once; a load under way or finished is left alone.
  if (embedder().state == State::Idle) embedder().state = State::Failed;
}

bool is_ready() {
  std::lock_guard lock(embedder().mu);
  return embedder().state == State::Ready;
}

bool is_failed() {
  std::lock_guard lock(embedder().mu);
  return embedder().state == State::Failed;
}

// ---- texts and vectors ----

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counts first bytes and cuts where character n + 1 begins. For "aéb" with n = 2, "b" starts
    // at byte 3 with two characters counted, so the result is "aé", three bytes long.
    if (!is_continuation(text[i]) && chars++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Gives the label, a line break and the body, or the label alone when the body is missing or
// blank. Backfill and write-time jobs share it, so the same label and body give the same text on
// either way.
std::string embed_input(std::string_view label, const std::optional<std::string>& body) {
  std::string text(core::trim_white_space(label));
  if (body) {
    std::string_view b = core::trim_white_space(*body);
    if (!b.empty()) {
      text += '\n';
      text += b;
    }
  }
  return truncate_chars(text, kMaxChars);
}

std::optional<std::vector<Vector>> try_embed_batch(const std::vector<std::string>& texts) {
  // Answered before ready() is called, so an empty request does not start a load.
  if (texts.empty()) return std::vector<Vector>{};
  std::shared_ptr<Model> model = ready();
  if (!model) return std::nullopt;
  std::optional<std::vector<Vector>> vectors;
  try {
    auto r = model->embed(texts);
    if (!r) return std::nullopt;
    vectors = std::move(*r);
  } catch (...) {  // out of memory and the like: no vectors this time
    return std::nullopt;
  }
  for (const auto& v : *vectors) {
    // One vector of the wrong size drops them all, so callers get either a full set or nothing.
    if (v.size() != kDimensions) {
      core::log::warn(kTarget, "kg embedder returned unexpected dimensionality; dropping batch");
      return std::nullopt;
    }
  }
  return vectors;
}

std::optional<Vector> try_embed(std::string_view text) {
  auto vectors = try_embed_batch({truncate_chars(text, kMaxChars)});
  if (!vectors || vectors->size() != 1) return std::nullopt;
  return std::move(vectors->front());
}

std::string to_pgvector(const Vector& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += fmt::format("{}", v[i]);  // shortest text that reads back as the same float
  }
  s += ']';
  return s;
}

// The layout is the number of dimensions and a zero as 16-bit values, then each float's bits, with
// the high byte first throughout. The one-element vector 1.0 becomes 00 01 00 00 3F 80 00 00.
std::string to_pgvector_binary(const Vector& v) {
  std::string s;
  s.reserve(4 + 4 * v.size());
  auto put16 = [&](uint16_t x) {
    s.push_back(static_cast<char>(x >> 8));
    s.push_back(static_cast<char>(x & 0xFF));
  };
  put16(static_cast<uint16_t>(v.size()));
  put16(0);
  for (float f : v) {
    uint32_t bits;
    // Copying the bytes is the defined way to read a float's bits; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&bits, &f, sizeof bits);
    put16(static_cast<uint16_t>(bits >> 16));
    put16(static_cast<uint16_t>(bits & 0xFFFF));
  }
  return s;
}

// ---- storing vectors ----

void backfill_embeddings(VectorStore& store, const BackfillPacing& pacing) {
  for (;;) {
    // Failed is tested on each turn, so the thread ends when the model cannot be loaded. Something
    // must have called warm() before, as init_embeddings does, since this loop does not start a
    // load.
    if (is_failed()) return;
    if (is_ready()) break;
    std::this_thread::sleep_for(pacing.model_poll);
  }
  for (int round = 0; round < pacing.max_batches; ++round) {
    // No position is kept between rounds: stored rows have left the set of unembedded nodes, so
    // the same question brings the next ones. That is why a failed store ends the pass, as the
    // same rows would otherwise return.
    auto rows = store.unembedded(pacing.batch);
    if (!rows || rows->empty()) return;
    std::vector<std::string> texts;
    texts.reserve(rows->size());
    for (const auto& r : *rows) texts.push_back(embed_input(r.label, r.body));
    auto vectors = try_embed_batch(texts);
    if (!vectors || vectors->size() != rows->size()) return;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // Only where still missing: a write-time vector of fresher text wins.
      if (!store.store((*rows)[i].id, (*vectors)[i], true)) return;
    }
    std::this_thread::sleep_for(pacing.pause);
  }
}

void init_embeddings(std::shared_ptr<VectorStore> store) {
  warm();
  // A null store leaves before the exchange, so it does not use up the one start. The exchange
  // lets a single caller through even when several graphs open at once.
  if (!store || embedder().backfill_spawned.exchange(true)) return;
  try {
    std::thread([store = std::move(store)] {
      pthread_setname_np(pthread_self(), "kg-embed-fill");
      backfill_embeddings(*store);
      Embedder& e = embedder();
      // The count changes under the mutex that wait_backfill_end holds while checking it, so the
      // wake-up cannot be missed.
      std::lock_guard lock(e.mu);
      ++e.backfills_ended;
      e.backfill_ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no backfill: the nodes wait for the next process.
  }
}

void spawn_embed(std::shared_ptr<VectorStore> store, std::string node_id, std::string_view label,
                 const std::optional<std::string>& body) {
  if (!store) return;
  // The text is built now, on the caller's thread, because label and body are borrowed and may be
  // gone when the job runs.
  std::string text = embed_input(label, body);
  Worker& w = worker();
  std::lock_guard lock(w.mu);
  // The worker starts with the first job. If the thread cannot be created, this job is dropped and
  // `running` stays false, so the next call tries again. The new thread waits on w.mu until the
  // job is queued.
  if (!w.running) {
    try {
      std::thread([] {
        pthread_setname_np(pthread_self(), "kg-embed-write");
        worker_loop();
      }).detach();
      w.running = true;
    } catch (const std::system_error&) {
      return;
    }
  }
  w.jobs.push_back([store = std::move(store), id = std::move(node_id), text = std::move(text)] {
    // The write is unconditional, as this text is meant to replace an older vector. While the
    // model is not ready the job stores nothing and is not queued again; a node still without a
    // vector remains in the set the backfill asks for.
    if (auto v = try_embed(text)) (void)store->store(id, *v, false);
  });
  w.cv.notify_all();
}

namespace {

class GraphStore : public VectorStore {
 public:
  explicit GraphStore(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  Result<std::vector<PendingNode>> unembedded(int limit) override {
    // Archived and superseded nodes too: any of them may be found again.
    auto rows =
        ZTRY(pool_->exec("SELECT id, label, body FROM kg_node WHERE embedding IS NULL "
                         "ORDER BY created_at DESC LIMIT $1",
                         {int64_t{limit}}));
    std::vector<PendingNode> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
      out.push_back(
          {ZTRY(rows[i].text("id")), ZTRY(rows[i].text("label")), ZTRY(rows[i].opt_text("body"))});
    }
    return out;
  }

  Result<void> store(const std::string& id, const Vector& v, bool only_if_missing) override {
    // The vector travels in pgvector's binary form; the column gives the parameter its type.
    ZTRY(pool_->exec(only_if_missing
                         ? "UPDATE kg_node SET embedding = $1 WHERE id = $2 AND embedding IS NULL"
                         : "UPDATE kg_node SET embedding = $1 WHERE id = $2",
                     {pg::Param::bytes(to_pgvector_binary(v)), id}));
    return {};
  }

 private:
  // Shared ownership of the pool lets queued jobs and the backfill go on after the KnowledgeGraph
  // that created the store is gone.
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

std::shared_ptr<VectorStore> graph_store(const KnowledgeGraph& kg) {
  return std::make_shared<GraphStore>(kg.shared_pool());
}

void install_graph_hooks() {
  // Opening a graph starts the load and the backfill, and writing a node queues its embedding.
  // Either hook makes a new store, which holds no more than a reference to the pool.
  set_embed_hooks(
      EmbedHooks{.on_open = [](const KnowledgeGraph& kg) { init_embeddings(graph_store(kg)); },
                 .embed_node =
                     [](const KnowledgeGraph& kg, const std::string& id, const std::string& label,
                        const std::optional<std::string>& body) {
                       spawn_embed(graph_store(kg), id, label, body);
                     }});
}

namespace testing {

void reset(const fs::path& data_dir) {
  // The order matters: a queued job could still use the model or start a load, so the jobs finish
  // first. Then a running load has to settle, or warm_up would later overwrite the fresh Idle
  // state.
  drain();
  Embedder& e = embedder();
  std::unique_lock lock(e.mu);
  e.settled.wait(lock, [&] { return e.state != State::Loading; });
  e.state = State::Idle;
  e.model.reset();
  e.data_dir = data_dir;
  e.backfill_spawned = false;
  e.backfills_ended = 0;
}

bool wait_backfill_end(std::chrono::milliseconds limit) {
  Embedder& e = embedder();
  std::unique_lock lock(e.mu);
  // The count stays up, so a backfill that ended before this call is noticed too. On timeout the
  // answer is false.
  return e.backfill_ended.wait_for(lock, limit, [&] { return e.backfills_ended > 0; });
}

void drain() {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  // An empty queue alone is not enough, because the last job may still be running.
  w.cv.wait(lock, [&] { return w.jobs.empty() && w.busy == 0; });
}

}  // namespace testing

}  // namespace zindo::kg::embed
