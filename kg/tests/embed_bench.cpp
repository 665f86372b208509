// Tokenizer throughput and embedding latency with the tiny generated encoder. The real model
// is far larger, so the embedding figures measure our own overhead (tokenizing, padding,
// tensors, pooling), not BGE's inference time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kg/embed.hpp"
#include "kg/tests/embed_fixture.hpp"
#include "kg/tokenizer.hpp"

namespace zindo::kg {
namespace {

// About 1000 characters of mixed prose, as a node's label and body would be.
std::string sample_text() {
  std::string s;
  while (s.size() < 1000) {
    s += "Deploy the Postgres database café release: unbelievable playing cars, 中文 fruit! ";
  }
  return embed::truncate_chars(s, 1000);
}

void BM_TokenizeNodeText(benchmark::State& state) {
  auto tok = Tokenizer::from_file(testing::kTestData / "tokenizer.json", embed::kMaxTokens);
  const std::string text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeNodeText);

void BM_EmbedBatch(benchmark::State& state) {
  testing::EmbedderHome home(testing::tiny_model(384, false));
  embed::warm();
  testing::wait_until(embed::is_ready);
  std::vector<std::string> texts(static_cast<std::size_t>(state.range(0)), sample_text());
  for (auto _ : state) benchmark::DoNotOptimize(embed::try_embed_batch(texts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmbedBatch)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindo::kg
