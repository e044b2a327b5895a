// The products page's thumbnail of a 100-megapixel 16-bit RGB TIFF master: the first make
// (decode, Lanczos shrink to 240 px, JPEG) and the cached answer for the same file version.
// Each case runs in a fresh child process and reports the time of the thumbnail call itself
// (timed inside the child, so program start-up is left out), the child's wall time and its peak
// resident memory beside that of a child that only started the image library.
//
//   bench_thumbnail   (TOVRANE_BENCH_MP sets the megapixels, default 100)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include <fstream>

#include "web/settings_store.h"
#include "shared/tovrane_utils.h"
#include "bench_child.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/image_utils.h"
#include "panel/product_routes.h"

namespace {

namespace fs = std::filesystem;

std::string g_self;

int megapixels() {
  const char* v = std::getenv("TOVRANE_BENCH_MP");
  int mp = v ? std::atoi(v) : 100;
  return mp > 0 ? mp : 100;
}

int make_master(const fs::path& path, int mp) {
  if (VIPS_INIT("bench")) return 1;
  int w = static_cast<int>(std::sqrt(mp * 1e6 * 1.5)), h = static_cast<int>(mp * 1e6 / w);
  auto xy = vips::VImage::xyz(w, h);
  auto r = xy.extract_band(0) * (65535.0 / w);
  auto g = xy.extract_band(1) * (65535.0 / h);
  vips::VImage::bandjoin(std::vector<vips::VImage>{r, g, (r + g) * 0.5})
      .cast(VIPS_FORMAT_USHORT)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .tiffsave(path.c_str());
  return 0;
}

// Child mode: one thumbnail request of the desktop scope (TOVRANE_DATA_DIR names the data).
// What the web process has running before any thumbnail is asked for is started first: the image
// library, OpenSSL's digests and the settings paths (a request for a file that is not there).
// The call's own time goes to the file named by the second argument.
int make_thumb(const std::string& name, const std::string& timing_file) {
  tovrane::worker::ensure_vips();
  (void)tovrane::shared::sha256_hex("warm-up");
  (void)tovrane::panel::_make_thumb(tovrane::web::AccountScope::desktop(), "not-there.tif");
  auto started = std::chrono::steady_clock::now();
  auto jpeg = tovrane::panel::_make_thumb(tovrane::web::AccountScope::desktop(), name);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::ofstream(timing_file) << seconds;
  return jpeg && !jpeg->empty() ? 0 : 1;
}

struct ChildResult : bench::ChildResult {
  double call_seconds = 0;
};

ChildResult spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  ChildResult r;
  static_cast<bench::ChildResult&>(r) = bench::spawn_child(g_self, args, extra_env);
  return r;
}

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("tovrane-bench-thumb-" + std::to_string(getpid()));
  fs::path data = root / "data";
  bool ready = false;
  Fixture() {
    fs::create_directories(data / "archive" / "master");
    ready =
        spawn({"--make-master", (data / "archive" / "master" / "art.tif").string(), std::to_string(megapixels())}, {})
            .status == 0;
  }
  ~Fixture() { fs::remove_all(root); }
  ChildResult thumb() {
    fs::path timing = root / "call_seconds";
    auto r = spawn({"--thumb", "art.png", timing.string()}, {"TOVRANE_DATA_DIR=" + data.string()});
    std::ifstream(timing) >> r.call_seconds;
    return r;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The child's resident memory with the image library started and nothing decoded.
double baseline_mb() {
  static double mb = spawn({"--idle"}, {}).peak_mb;
  return mb;
}

void report(benchmark::State& state, const ChildResult& r) {
  state.counters["call_ms"] = r.call_seconds * 1000.0;
  state.counters["child_wall_s"] = r.seconds;
  state.counters["peak_rss_MB"] = r.peak_mb;
  state.counters["baseline_rss_MB"] = baseline_mb();
  state.counters["peak_above_baseline_MB"] = r.peak_mb - baseline_mb();
  state.counters["decoded_master_MB"] = megapixels() * 6.0;
}

void BM_ThumbnailFirstMake(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) {
    state.SkipWithError("could not write the master");
    return;
  }
  ChildResult r;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.data / "thumb_cache");
    state.ResumeTiming();
    r = f.thumb();
    if (r.status != 0) state.SkipWithError("no thumbnail");
  }
  report(state, r);
}
BENCHMARK(BM_ThumbnailFirstMake)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThumbnailCached(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready || f.thumb().status != 0) {
    state.SkipWithError("could not make the first thumbnail");
    return;
  }
  ChildResult r;
  for (auto _ : state) {
    r = f.thumb();
    if (r.status != 0) state.SkipWithError("no thumbnail");
  }
  report(state, r);
}
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 4 && std::string(argv[1]) == "--make-master") return make_master(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::string(argv[1]) == "--thumb") return make_thumb(argv[2], argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "--idle") {
    tovrane::worker::ensure_vips();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
