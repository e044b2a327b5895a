// Niche discovery over a signal batch: the straightforward scan (every candidate looks
// through every signal for both of its terms) against the indexed trends (one
// multi-pattern pass over the batch, then scoring). The indexed figures include building
// the index, as happens once for each new batch.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "intelligence/niche_discovery.h"

namespace {

using tovrane::intelligence::niche::ojson;

// A batch like a collection run's: topics, titles and keywords from a mixed vocabulary
// (taxonomy terms, other words, punctuation and non-ASCII text).
ojson bench_batch(size_t n) {
  static const std::vector<std::string> words = {
      "gaming", "cozy",      "mycology", "retro",   "Café",      "astronomy",   "sunset",  "Pickleball!",
      "tarot",  "vaporwave", "deep sea", "street",  "knitting",  "frogs",       "lo-fi",   "festival",
      "design", "Straße",    "minimal",  "holiday", "introvert", "cottagecore", "skyline", "ceramics"};
  std::mt19937 rng(7);
  auto w = [&] { return words[rng() % words.size()]; };
  ojson signals = ojson::array();
  for (size_t i = 0; i < n; ++i) {
    ojson kw = ojson::array();
    for (int k = 0; k < 4; ++k) kw.push_back(w() + " " + w());
    signals.push_back({{"provider", "google_trends"},
                       {"topic", w() + " " + w() + " " + w()},
                       {"title", "Trending now: " + w() + " " + w() + " ideas"},
                       {"keywords", kw},
                       {"metrics", {{"normalized_score", (rng() % 1000) / 1000.0}}}});
  }
  return signals;
}

tovrane::intelligence::niche::NicheOptions bench_options() {
  tovrane::intelligence::niche::NicheOptions o;
  o.top_n = 10;
  o.min_score = 0.6;
  return o;
}

void BM_DiscoverNiches_Naive(benchmark::State& state) {
  const ojson signals = bench_batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tovrane::intelligence::niche::discover_niches_naive(signals, nullptr, bench_options());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DiscoverNiches_Naive)->Arg(350)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DiscoverNiches_Indexed(benchmark::State& state) {
  const ojson signals = bench_batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    tovrane::intelligence::niche::NicheTrendIndex index(signals);
    auto out = tovrane::intelligence::niche::discover_niches(index, nullptr, bench_options());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DiscoverNiches_Indexed)->Arg(350)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Scoring alone against an index built beside the batch (what a request does).
void BM_DiscoverNiches_ScoreOnly(benchmark::State& state) {
  const ojson signals = bench_batch(static_cast<size_t>(state.range(0)));
  tovrane::intelligence::niche::NicheTrendIndex index(signals);
  for (auto _ : state) {
    auto out = tovrane::intelligence::niche::discover_niches(index, nullptr, bench_options());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DiscoverNiches_ScoreOnly)->Arg(350)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
