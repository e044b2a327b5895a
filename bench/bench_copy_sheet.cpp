// The drop worker's memory with a small copy sheet in incoming/ that names the last column (XFD)
// in every row: "filename" in A1 and "title" in XFD1, then rows of one cell each in XFD, then the
// artwork's row. Laid out from column A such a sheet is 16,384 cells a row (about 0.8 MB per row);
// held as the cells it has, it is a few hundred bytes a row.
//
// Each case runs one drop (archive, uploads to local storage, the derived PNGs, EXIF and tech
// specs, colour analysis and fallback copy; no vendor keys) of a 4-megapixel master in a fresh
// child process, and reports the child's peak resident memory and wall time, and what the sheet
// added to them against the same drop without a sheet (rows:0). `BM_ReadCopySheet` reads the
// sheets of the incoming folder alone, as each drop does first.
//
//   bench_copy_sheet [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <vips/vips8>

#include "bench_child.h"
#include "worker/copy/copy_sidecars.h"
#include "worker/drop/drop_stages.h"

namespace {

namespace fs = std::filesystem;

std::string g_self;

fs::path bench_root() { return fs::temp_directory_path() / ("tovrane-bench-sheet-" + std::to_string(getpid())); }

// Child mode: a 4-megapixel 16-bit RGB master with a 2000 px JPEG preview beside it.
int make_master(const fs::path& path) {
  if (VIPS_INIT("bench")) return 1;
  const int w = 2449, h = 1633;
  auto xy = vips::VImage::xyz(w, h);
  auto r = xy.extract_band(0) * (65535.0 / w);
  auto g = xy.extract_band(1) * (65535.0 / h);
  auto img = vips::VImage::bandjoin(std::vector<vips::VImage>{r, g, (r + g) * 0.5})
                 .cast(VIPS_FORMAT_USHORT)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  img.tiffsave(path.c_str());
  vips::VImage::thumbnail(path.c_str(), 2000)
      .cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(fs::path(path).replace_extension(".jpg").c_str());
  return 0;
}

// The sheet: `rows` rows of one cell in XFD, then the artwork's row with its title in XFD.
bool write_sheet(const fs::path& path, int rows) {
  constexpr lxw_col_t kLastColumn = 16383;
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return false;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Copy");
  worksheet_write_string(ws, 0, 0, "filename", nullptr);
  worksheet_write_string(ws, 0, kLastColumn, "title", nullptr);
  for (int r = 1; r <= rows; ++r) worksheet_write_string(ws, static_cast<lxw_row_t>(r), kLastColumn, "x", nullptr);
  worksheet_write_string(ws, static_cast<lxw_row_t>(rows + 1), 0, "art.tif", nullptr);
  worksheet_write_string(ws, static_cast<lxw_row_t>(rows + 1), kLastColumn, "Quay Lights", nullptr);
  return workbook_close(wb) == LXW_NO_ERROR;
}

// Child mode: one drop of a staged pair.
int run_drop(const fs::path& master, const fs::path& preview) {
  try {
    tovrane::worker::process_image(master, preview);
    tovrane::worker::wait_for_provider_threads();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drop failed: %s\n", e.what());
    return 1;
  }
}

// Child mode: the sheets of a folder read as a drop reads them; fails unless the artwork's row
// was found.
int read_sheets(const fs::path& folder) {
  const auto lookup = tovrane::worker::load_batch_copy_sidecar(folder);
  const auto it = lookup.find("art.tif");
  return it != lookup.end() && it->second.at("title") == "Quay Lights" ? 0 : 1;
}

bool make_bench_master(benchmark::State& state) {
  const fs::path source = bench_root() / "source.tif";
  fs::create_directories(bench_root());
  if (fs::exists(source) || bench::spawn_child(g_self, {"--make-master", source.string()}, {}).status == 0) return true;
  state.SkipWithError("could not write the master");
  return false;
}

// Peak and wall time of the drop without a sheet, measured once per run for the differences.
struct Baseline {
  double peak_mb = 0, seconds = 0;
};
std::map<int, Baseline>& measured() {
  static std::map<int, Baseline> m;
  return m;
}

void BM_DropWithCopySheet(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  if (!make_bench_master(state)) return;
  const fs::path root = bench_root(), data = root / "data";
  double peak = 0, seconds = 0, sheet_kb = 0;
  for (auto _ : state) {
    fs::remove_all(data);
    fs::create_directories(data / "processing");
    fs::create_directories(data / "incoming");
    fs::copy_file(root / "source.tif", data / "processing" / "art.tif");
    fs::copy_file(root / "source.jpg", data / "processing" / "art.jpg");
    if (rows > 0) {
      if (!write_sheet(data / "incoming" / "copy.xlsx", rows)) {
        state.SkipWithError("could not write the sheet");
        return;
      }
      sheet_kb = static_cast<double>(fs::file_size(data / "incoming" / "copy.xlsx")) / 1024.0;
    }
    auto r = bench::spawn_child(
        g_self, {"--drop", (data / "processing" / "art.tif").string(), (data / "processing" / "art.jpg").string()},
        {"TOVRANE_DATA_DIR=" + data.string(), "LOCAL_STORAGE_DIR=" + (root / "store").string(),
         "LOCAL_BASE_URL=https://files.bench.test", "GELATO_API_KEY=", "SHOPIFY_STORE=", "ANTHROPIC_API_KEY=",
         "OPENAI_API_KEY=", "B2_KEY_ID=", "S3_ACCESS_KEY_ID=", "R2_ACCESS_KEY_ID=", "EXIF_MODE=full", "DRY_RUN=false"});
    if (r.status != 0) {
      state.SkipWithError("the drop failed");
      return;
    }
    peak = std::max(peak, r.peak_mb);
    seconds = r.seconds;
  }
  measured()[rows] = {peak, seconds};
  state.counters["rows"] = rows;
  state.counters["sheet_kB"] = sheet_kb;
  state.counters["peak_rss_MB"] = peak;
  state.counters["wall_s"] = seconds;
  if (rows > 0 && measured().count(0)) {
    state.counters["sheet_adds_MB"] = peak - measured()[0].peak_mb;
    state.counters["sheet_adds_s"] = seconds - measured()[0].seconds;
  }
}
BENCHMARK(BM_DropWithCopySheet)
    ->ArgName("rows")
    ->Arg(0)
    ->Arg(2000)
    ->Arg(40000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_ReadCopySheet(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const fs::path folder = bench_root() / "sheet" / std::to_string(rows);
  fs::create_directories(folder);
  if (!write_sheet(folder / "copy.xlsx", rows)) {
    state.SkipWithError("could not write the sheet");
    return;
  }
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    auto r = bench::spawn_child(g_self, {"--read-sheets", folder.string()}, {});
    if (r.status != 0) {
      state.SkipWithError("the sheet's row for the artwork was not read");
      return;
    }
    peak = std::max(peak, r.peak_mb);
    seconds = r.seconds;
  }
  state.counters["sheet_kB"] = static_cast<double>(fs::file_size(folder / "copy.xlsx")) / 1024.0;
  state.counters["peak_rss_MB"] = peak;
  state.counters["wall_s"] = seconds;
}
BENCHMARK(BM_ReadCopySheet)->ArgName("rows")->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::string(argv[1]) == "--make-master") return make_master(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "--drop") return run_drop(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--read-sheets") return read_sheets(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
