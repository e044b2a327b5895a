// The catalogue workbook at 100, 1,000 and 10,000 rows (200 artworks on five templates make
// 1,000): logging one product (the row and its picture appended to the index and flushed to
// disk, what a drop waits for), a page of 20 rows for /api/products, and, for reference, the
// whole workbook written from the index (done in the background, a few seconds after a drop),
// with the memory the worker keeps after it, and the first read of a workbook made before the
// index (indexed then: its rows and pictures written).
// Every artwork's rows share one 80 x 80 picture, as in a drop.
//
//   build/bench/bench_catalog_scale   (TOVRANE_BENCH_DIR: where the catalogues are made; on the
//                                       disk by default, since an append waits for the disk)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vips/vips8>

#include "bench_memory.h"
#include "bench_scale.h"
#include "shared/log.h"
#include "worker/drop/catalog_index.h"
#include "worker/drop/catalog_workbook.h"
#include "panel/product_routes.h"
#include "web/memory_release.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tovrane;

constexpr int kTemplates = 5;

fs::path bench_root() {
  const char* dir = std::getenv("TOVRANE_BENCH_DIR");
  fs::path root = dir && *dir ? fs::path(dir) : fs::current_path() / "bench_catalog_tmp";
  return root / std::to_string(::getpid());
}

// A distinct 80 x 80 PNG per artwork.
std::string artwork_png(int artwork) {
  auto img = vips::VImage::black(80, 80, vips::VImage::option()->set("bands", 3)) +
             std::vector<double>{double(artwork % 251), double(artwork / 251 % 251), 90.0};
  void* buf = nullptr;
  size_t len = 0;
  img.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

json drop_row(int n) {
  const int artwork = n / kTemplates;
  const std::string name = "artwork_" + std::to_string(artwork);
  return {{"date", "2026-12-14"},
          {"time", "08:15:02"},
          {"source_filename", name + ".tif"},
          {"archived_filename", name + "__20261214_081502.tif"},
          {"gelato_product_id", "0b7d7c1e-6c43-4b8e-9c57-" + std::to_string(100000000000 + n)},
          {"product_type", "Template " + std::to_string(n % kTemplates)},
          {"title", "Harbour Blue Drift " + std::to_string(artwork)},
          {"geometry", ""},
          {"color_modifier", "harbour blue"},
          {"title_word", "Drift"},
          {"seo_title", "Harbour Blue Drift - Fine Art Print"},
          {"seo_description", "A quiet harbour at dusk in deep blues, printed on archival matte paper."},
          {"alt_text", "Boats resting in a blue harbour at dusk"},
          {"tags", "art print, wall art, harbour, blue, dusk, coastal, fine art, poster"}};
}

// A catalogue of `rows` rows, made once per size and kept for the run.
fs::path catalogue(int rows) {
  static std::map<int, fs::path> made;
  auto it = made.find(rows);
  if (it != made.end()) return it->second;
  auto dir = bench_root() / std::to_string(rows);
  fs::create_directories(dir);
  auto book = dir / worker::kProductLogName;
  std::vector<worker::CatalogEntry> entries;
  std::string png;
  for (int n = 0; n < rows; ++n) {
    if (n % kTemplates == 0) png = artwork_png(n / kTemplates);
    entries.push_back({drop_row(n), png});
  }
  worker::write_catalog_index(book, entries);
  worker::write_workbook_from_index(book);
  made[rows] = book;
  return book;
}

void BM_LogOneProduct(benchmark::State& state) {
  const auto book = catalogue(static_cast<int>(state.range(0)));
  const auto index = worker::catalog_index_path(book);
  const auto size = fs::file_size(index);
  const auto png = artwork_png(7777);
  const json row = drop_row(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    worker::append_catalog_row(book, row, png);
    state.PauseTiming();
    fs::resize_file(index, size);  // the catalogue keeps its size from one iteration to the next
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LogOneProduct)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ProductsPage(benchmark::State& state) {
  const auto book = catalogue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = panel::get_recent_products(book, 20, 0);
    if (page.size() != 20) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ProductsPage)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The whole workbook written from the index, with the process's resident memory right after
// the write and after the worker gives back what the write freed (rss_MB, released_MB).
void BM_WriteWorkbook(benchmark::State& state) {
  const auto book = catalogue(static_cast<int>(state.range(0)));
  long after = 0, released = 0;
  for (auto _ : state) {
    worker::write_workbook_from_index(book);
    state.PauseTiming();
    after = bench_memory::resident_kb();
    web::release_free_memory();
    released = bench_memory::resident_kb();
    state.ResumeTiming();
  }
  state.counters["rss_MB"] = after / 1024.0;
  state.counters["released_MB"] = released / 1024.0;
}
BENCHMARK(BM_WriteWorkbook)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The first /api/products on a workbook made before the index existed: the workbook read and
// its index and pictures written (each time on a fresh copy without them).
void BM_FirstReadOfOldWorkbook(benchmark::State& state) {
  const auto book = catalogue(static_cast<int>(state.range(0)));
  const auto copy_dir = book.parent_path() / "old";
  const auto copy = copy_dir / book.filename();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy_dir);
    fs::create_directories(copy_dir);
    fs::copy_file(book, copy);
    state.ResumeTiming();
    auto page = panel::get_recent_products(copy, 20, 0);
    if (page.size() != 20) state.SkipWithError("short page");
  }
}
BENCHMARK(BM_FirstReadOfOldWorkbook)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  tovrane::web::bound_allocator();  // as the worker does
  if (VIPS_INIT(argv[0])) return 1;
  tovrane::shared::set_log_level(spdlog::level::warn);
  int rc = bench_scale::run(argc, argv);
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return rc;
}
