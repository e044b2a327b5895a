// Pairing an incoming folder by stem: the work every tick of the worker loop does before any
// drop, so it must stay cheap as the folder grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "worker/worker_master.h"

namespace {

// n file names: masters with previews, lone files of both kinds, upper-case extensions,
// sidecars and other stray files, in shuffled order (as a directory listing comes).
std::vector<std::string> incoming_names(size_t n) {
  static const char* kinds[] = {".tif", ".jpg", ".TIFF", ".png", ".json", ".jpeg", ".csv", ".tiff", ".PNG", ".txt"};
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; names.size() < n; ++i) {
    const std::string stem = "artwork_" + std::to_string(i / 3) + "_final";
    names.push_back(stem + kinds[i % 10]);
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(42));
  return names;
}

void BM_PairByStem(benchmark::State& state) {
  const auto names = incoming_names(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto stems = tovrane::worker::pair_by_stem(names);
    benchmark::DoNotOptimize(stems);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PairByStem)->Arg(100)->Arg(1000)->Arg(10000);

// Listing a real folder of 10,000 files and pairing it, as one tick does.
void BM_ListAndPairFolder(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "tovrane-bench-incoming";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto names = incoming_names(static_cast<size_t>(state.range(0)));
  for (const auto& n : names) std::ofstream(dir / n).put('x');
  for (auto _ : state) {
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) listed.push_back(e.path().filename().string());
    auto stems = tovrane::worker::pair_by_stem(listed);
    benchmark::DoNotOptimize(stems);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ListAndPairFolder)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
