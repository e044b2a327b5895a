// The batch queue's duplicate check at 100, 1,000 and 10,000 queued items: loading a folder
// whose one file is already queued (the check of one file against the queue), and a rescan of
// the whole folder as the watcher makes every 5 seconds (each file checked once; the listing
// and the file reads grow with the folder, the check per file does not).
//
//   build/bench/bench_batch_duplicates
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "batch/batch_processor.h"
#include "bench_scale.h"
#include "shared/log.h"

namespace {

namespace fs = std::filesystem;
using tovrane::batch::BatchConfig;
using tovrane::batch::BatchProcessor;

fs::path bench_root() { return fs::temp_directory_path() / ("bench_batch_" + std::to_string(::getpid())); }

struct Queue {
  fs::path folder, one;
  std::unique_ptr<BatchProcessor> bp;
};

// A queue of `items` artworks loaded from a folder of as many files, and a folder holding one
// of them again.
Queue& queue(int items) {
  static std::map<int, Queue> made;
  auto& q = made[items];
  if (q.bp) return q;
  q.folder = bench_root() / std::to_string(items);
  q.one = bench_root() / (std::to_string(items) + "-one");
  fs::create_directories(q.folder);
  fs::create_directories(q.one);
  for (int i = 0; i < items; ++i) std::ofstream(q.folder / ("art" + std::to_string(i) + ".jpg")) << "artwork " << i;
  fs::copy_file(q.folder / "art0.jpg", q.one / "art0.jpg");
  fs::last_write_time(q.one / "art0.jpg", fs::last_write_time(q.folder / "art0.jpg"));
  q.bp = std::make_unique<BatchProcessor>();
  BatchConfig cfg;
  cfg.delay_seconds = 0;
  q.bp->load_folder(q.folder.string(), cfg);
  return q;
}

void BM_BatchCheckOneFile(benchmark::State& state) {
  auto& q = queue(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (q.bp->load_folder(q.one.string()) != 0) state.SkipWithError("a queued file was added again");
}
BENCHMARK(BM_BatchCheckOneFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BatchRescanFolder(benchmark::State& state) {
  auto& q = queue(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (q.bp->load_folder(q.folder.string()) != 0) state.SkipWithError("a queued file was added again");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchRescanFolder)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tovrane::shared::set_log_level(spdlog::level::warn);
  int rc = bench_scale::run(argc, argv);
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return rc;
}
