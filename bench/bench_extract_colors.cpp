// Time per call of the colour analysis on the 1000 px analysis image that stage C passes
// (libvips read, area resize to 400 px, Lab conversion, k-means with 10 restarts).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vips/vips8>

#include "worker/copy/engine.h"
#include "worker/drop/image_utils.h"

namespace {

std::filesystem::path analysis_image() {
  static const std::filesystem::path path = [] {
    tovrane::worker::ensure_vips();
    auto dir = std::filesystem::temp_directory_path() / "tovrane-bench-colors";
    std::filesystem::create_directories(dir);
    auto p = dir / "analysis.png";
    // 1000 x 750: three colour fields with noise, like a photograph's preview.
    auto x = vips::VImage::xyz(1000, 750)[0];
    auto r = (x < 450).ifthenelse(40, (x < 800).ifthenelse(235, 200));
    auto g = (x < 450).ifthenelse(90, (x < 800).ifthenelse(225, 60));
    auto b = (x < 450).ifthenelse(170, (x < 800).ifthenelse(200, 40));
    auto noise = vips::VImage::gaussnoise(1000, 750, vips::VImage::option()->set("sigma", 18));
    auto img = vips::VImage::bandjoin(std::vector<vips::VImage>{r + noise, g + noise, b + noise});
    img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file(p.c_str());
    return p;
  }();
  return path;
}

void BM_ExtractColors(benchmark::State& state) {
  auto path = analysis_image();
  for (auto _ : state) {
    auto result = tovrane::worker::extract_colors(path);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExtractColors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
