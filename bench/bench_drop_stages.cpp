// Stages A to C of a drop (archive, the three streamed uploads, the derived PNGs, EXIF and
// tech specs, colour analysis and fallback copy) on a 100-megapixel 16-bit RGB TIFF with fine
// texture (noise over smooth structure, as scans and paintings have: a smooth gradient
// compresses unrealistically well). Each iteration runs the drop in a fresh child process
// against a local storage sink that discards what it receives, and reports the child's wall
// time, peak resident memory and the bytes of each upload.
//
// The paired benchmarks report ratios measured in one run, the two sides alternating on the same
// machine: the drop's local work with the print PNG encoded on every core against one core, the
// drop behind a sink throttled to one 1 Gbit/s uplink against its bytes divided by that bandwidth,
// and the print PNG's encoder against libvips' own PNG saver.
//
//   bench_drop_stages [--benchmark_min_time=...]   (TOVRANE_BENCH_MP sets the megapixels, default 100;
//   TOVRANE_BENCH_GRAIN=clustered gives the master a finer grain that spans neighbouring pixels;
//   TOVRANE_BENCH_PAIRS the pairs of the paired benchmarks, default 2; TOVRANE_BENCH_REFERENCE another
//   build's bench_drop_stages, whose drop BM_DropAtOneGigabit, BM_DropUnthrottled and
//   BM_DropFingerprintOffThePath and BM_DropWorkbookPicture run in turn with this build's)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "bench_child.h"
#include "bench_memory.h"
#include "shared/content_hash.h"
#include "shared/worker_settings.h"
#include "web/memory_release.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/image_utils.h"

namespace {

namespace fs = std::filesystem;

std::string g_self;

int megapixels() {
  const char* v = std::getenv("TOVRANE_BENCH_MP");
  int mp = v ? std::atoi(v) : 100;
  return mp > 0 ? mp : 100;
}

// The master's grain: "pixel" (default) draws it for every pixel and channel on its own, sigma
// 900-1200 of 65535 (3.5-4.7 levels of 255); "clustered" is weaker (sigma 514-684, 2-2.7 levels)
// and spans neighbouring pixels (noise blurred with sigma 0.7 px), as film grain and the optics
// and demosaicing of scanners and cameras make it.
bool clustered_grain() {
  const char* v = std::getenv("TOVRANE_BENCH_GRAIN");
  return v && std::string(v) == "clustered";
}

// Child mode: write the master (streamed, never whole in memory): broad colour structure
// (gradients and slow waves) with a fine grain of gaussian noise per channel.
int make_master(const fs::path& path, int mp) {
  if (VIPS_INIT("bench")) return 1;
  int w = static_cast<int>(std::sqrt(mp * 1e6 * 1.5)), h = static_cast<int>(mp * 1e6 / w);
  auto xy = vips::VImage::xyz(w, h);
  auto x = xy.extract_band(0), y = xy.extract_band(1);
  auto wave = ((x * (360.0 / 900.0)).sin() + (y * (360.0 / 1300.0)).cos()) * 6000.0;  // sin/cos take degrees
  const bool clustered = clustered_grain();
  auto grain = [&](double sigma) {
    if (!clustered) return vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", sigma));
    // Unit noise blurred over neighbouring pixels, scaled back to the wanted deviation.
    auto unit = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 1.0)->set("mean", 0.0));
    unit = unit.gaussblur(0.7, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
    constexpr double kBlurredDeviation = 0.426;  // of unit noise blurred with sigma 0.7 px (measured)
    return unit * (sigma * 0.571 / kBlurredDeviation);
  };
  auto r = x * (40000.0 / w) + wave + 12000.0 + grain(900);
  auto g = y * (40000.0 / h) - wave + 20000.0 + grain(900);
  auto b = (x * (20000.0 / w) + y * (20000.0 / h)) + wave * 0.5 + 9000.0 + grain(1200);
  auto clamp = [](vips::VImage v) { return (v < 0).ifthenelse(0, (v > 65535).ifthenelse(65535, v)); };
  auto img = vips::VImage::bandjoin(std::vector<vips::VImage>{clamp(r), clamp(g), clamp(b)})
                 .cast(VIPS_FORMAT_USHORT)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  img.tiffsave(path.c_str());  // strips, as most editors write them
  // The preview a camera workflow exports beside the master.
  auto preview = fs::path(path).replace_extension(".jpg");
  vips::VImage::thumbnail(path.c_str(), 2000)
      .cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(preview.c_str());
  return 0;
}

// Resident memory of this process in MiB.
double rss_mib() { return static_cast<double>(bench_memory::resident_kb()) / 1024.0; }

// Child mode: one drop as the worker runs it (the allocator bounded at start, what the drop
// freed given back after it); writes "<MiB after the drop> <MiB after giving back>" to `out`.
int run_drop_memory(const fs::path& master, const fs::path& preview, const fs::path& out) {
  tovrane::web::bound_allocator();
  try {
    tovrane::worker::process_image(master, preview);
    tovrane::worker::wait_for_provider_threads();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drop failed: %s\n", e.what());
    return 1;
  }
  const double after = rss_mib();
  tovrane::web::release_free_memory();
  const double released = rss_mib();
  std::ofstream(out) << after << " " << released << "\n";
  return 0;
}

// Child mode: one drop of a staged pair.
int run_drop(const fs::path& master, const fs::path& preview) {
  try {
    tovrane::worker::process_image(master, preview);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drop failed: %s\n", e.what());
    return 1;
  }
}

using bench::ChildResult;

ChildResult spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  return bench::spawn_child(g_self, args, extra_env);
}

// Which upload a storage key is: the master, the full-size print PNG, the store PNG, other.
std::string upload_kind(const std::string& key) {
  auto ends = [&](const std::string& tail) {
    return key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends(".tif") || ends(".tiff")) return "master";
  if (key.find("printful") != std::string::npos && ends(".png")) return "print_png";
  if (ends(".png")) return "store_png";
  return "other";
}

// An HTTP server on 127.0.0.1 (a free port), answering on a thread of its own from start() until
// it is destroyed. An owner whose routes use its other members declares it last.
class LocalServer {
 public:
  httplib::Server& routes() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A storage endpoint that reads every upload to the end and keeps nothing but its size. With a
// rate, every upload shares one link of that many bytes a second (as one uplink would).
class StorageSink {
 public:
  explicit StorageSink(double bytes_per_second = 0) : rate_(bytes_per_second) {
    http_.routes().Put(
        ".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          long long n_total = 0;
          reader([&](const char*, size_t n) {
            mark_byte();
            n_total += static_cast<long long>(n);
            throttle(n);
            return true;
          });
          received_ += n_total;
          {
            std::lock_guard lock(mu_);
            by_kind_[upload_kind(req.path)] += n_total;
          }
          res.status = 200;
        });
    http_.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    http_.start();
  }
  int port() const { return http_.port(); }
  long long received() const { return received_; }
  std::map<std::string, long long> by_kind() const {
    std::lock_guard lock(mu_);
    return by_kind_;
  }
  // When the first and the last byte arrived since the last call of forget_marks.
  void forget_marks() {
    std::lock_guard lock(mu_);
    first_byte_ = last_byte_ = {};
  }
  std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> marks() const {
    std::lock_guard lock(mu_);
    return {first_byte_, last_byte_};
  }

 private:
  void mark_byte() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (first_byte_ == std::chrono::steady_clock::time_point{}) first_byte_ = now;
    last_byte_ = now;
  }
  // Holds the reader until the link has carried these bytes after those before them. The
  // reader gets a few KiB at a time: it sleeps only once it is ahead by a couple of
  // milliseconds, so the time a sleep takes to wake does not slow the link. A reader that
  // wakes late (a busy machine) finds the bytes a real link would have carried meanwhile from
  // the sender's socket buffer: up to 20 ms of them count as sent at line rate.
  void throttle(size_t n) {
    if (rate_ <= 0) return;
    std::chrono::steady_clock::time_point until;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(link_mu_);
      link_free_at_ = std::max(link_free_at_, now - std::chrono::milliseconds(20)) +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(n) / rate_));
      until = link_free_at_;
    }
    if (until - now > std::chrono::milliseconds(2)) std::this_thread::sleep_until(until);
  }

  double rate_ = 0;
  std::mutex link_mu_;
  std::chrono::steady_clock::time_point link_free_at_{};
  mutable std::mutex mu_;
  std::map<std::string, long long> by_kind_;
  std::chrono::steady_clock::time_point first_byte_{}, last_byte_{};
  std::atomic<long long> received_{0};
  LocalServer http_;
};

void BM_DropStagesAtoC(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("tovrane-bench-" + std::to_string(getpid()));
  const fs::path source = root / "source.tif";
  fs::create_directories(root);
  if (!fs::exists(source)) {
    auto made = spawn({"--make-master", source.string(), std::to_string(megapixels())}, {});
    if (made.status != 0) {
      state.SkipWithError("could not write the master");
      return;
    }
  }
  StorageSink sink;
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = root / "data";
    fs::remove_all(data);
    fs::create_directories(data / "processing");
    fs::copy_file(source, data / "processing" / "art.tif");
    fs::copy_file(fs::path(source).replace_extension(".jpg"), data / "processing" / "art.jpg");
    state.ResumeTiming();
    auto r = spawn({"--drop", (data / "processing" / "art.tif").string(), (data / "processing" / "art.jpg").string()},
                   {"TOVRANE_DATA_DIR=" + data.string(), "S3_ACCESS_KEY_ID=bench", "S3_SECRET_ACCESS_KEY=bench",
                    "S3_BUCKET_NAME=art", "S3_ENDPOINT_URL=https://s3.bench.test",
                    "TOVRANE_HTTP_REDIRECTS=s3.bench.test=http://127.0.0.1:" + std::to_string(sink.port()),
                    "GELATO_API_KEY=", "SHOPIFY_STORE=", "ANTHROPIC_API_KEY=", "EXIF_MODE=full", "DRY_RUN=false"});
    if (r.status != 0) {
      state.SkipWithError("the drop failed");
      break;
    }
    peak = std::max(peak, r.peak_mb);
    seconds = r.seconds;
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["wall_s"] = seconds;
  const double runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["uploaded_MB"] = sink.received() / 1048576.0 / runs;
  for (const auto& [kind, bytes] : sink.by_kind()) state.counters[kind + "_MB"] = bytes / 1048576.0 / runs;
  state.counters["decoded_master_MB"] = megapixels() * 6.0;
  fs::remove_all(root);
}
BENCHMARK(BM_DropStagesAtoC)->Unit(benchmark::kSecond)->Iterations(1);

// Child mode: the full-size print PNG of the master (8-bit RGB, zlib level 1) with the given
// row filter, written to `out`; the parent reads its size and the child's time.
int encode_print_png(const fs::path& master, const fs::path& out, bool adaptive) {
  if (VIPS_INIT("bench")) return 1;
  auto img = vips::VImage::new_from_file(master.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                 .colourspace(VIPS_INTERPRETATION_sRGB)
                 .cast(VIPS_FORMAT_UCHAR);
  img.pngsave(out.c_str(), vips::VImage::option()
                               ->set("compression", 1)
                               ->set("filter", adaptive ? VIPS_FOREIGN_PNG_FILTER_ALL : VIPS_FOREIGN_PNG_FILTER_NONE));
  return 0;
}

// The print PNG alone, unfiltered rows (as before) against adaptive filtering (as now).
void BM_PrintPngRowFilter(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  const fs::path root = fs::temp_directory_path() / ("tovrane-bench-png-" + std::to_string(getpid()));
  const fs::path source = root / "source.tif";
  fs::create_directories(root);
  if (!fs::exists(source) && spawn({"--make-master", source.string(), std::to_string(megapixels())}, {}).status != 0) {
    state.SkipWithError("could not write the master");
    return;
  }
  const fs::path out = root / "print.png";
  double seconds = 0, peak = 0;
  for (auto _ : state) {
    auto r = spawn({"--print-png", source.string(), out.string(), adaptive ? "1" : "0"}, {});
    if (r.status != 0) {
      state.SkipWithError("the encode failed");
      break;
    }
    seconds = r.seconds;
    peak = std::max(peak, r.peak_mb);
  }
  state.counters["print_png_MB"] = fs::file_size(out) / 1048576.0;
  state.counters["wall_s"] = seconds;
  state.counters["peak_rss_MB"] = peak;
  if (!adaptive) return;  // the master is kept for the second run
  fs::remove_all(root);
}
BENCHMARK(BM_PrintPngRowFilter)->ArgName("adaptive")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

int pairs() {
  const char* v = std::getenv("TOVRANE_BENCH_PAIRS");
  int n = v ? std::atoi(v) : 2;
  return n > 0 ? n : 2;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The folder the paired benchmarks share (one master for all of them); removed when the
// benchmarks have run.
fs::path shared_root() { return fs::temp_directory_path() / ("tovrane-bench-paired-" + std::to_string(getpid())); }

// Makes the master in the folder unless it is there.
bool make_bench_master(const fs::path& root, benchmark::State& state) {
  fs::create_directories(root);
  const fs::path source = root / "source.tif";
  if (fs::exists(source)) return true;
  if (spawn({"--make-master", source.string(), std::to_string(megapixels())}, {}).status == 0) return true;
  state.SkipWithError("could not write the master");
  return false;
}

// One drop of the bench master in a fresh child against the sink; extra settings on top.
bench::ChildResult run_bench_drop(const fs::path& root, const StorageSink& sink, std::vector<std::string> extra,
                                  const std::string& program = g_self, const std::string& stderr_file = "") {
  const fs::path source = root / "source.tif";
  const fs::path data = root / "data";
  fs::remove_all(data);
  fs::create_directories(data / "processing");
  fs::copy_file(source, data / "processing" / "art.tif");
  fs::copy_file(fs::path(source).replace_extension(".jpg"), data / "processing" / "art.jpg");
  std::vector<std::string> env = {
      "TOVRANE_DATA_DIR=" + data.string(),
      "S3_ACCESS_KEY_ID=bench",
      "S3_SECRET_ACCESS_KEY=bench",
      "S3_BUCKET_NAME=art",
      "S3_ENDPOINT_URL=https://s3.bench.test",
      "TOVRANE_HTTP_REDIRECTS=s3.bench.test=http://127.0.0.1:" + std::to_string(sink.port()),
      "GELATO_API_KEY=",
      "SHOPIFY_STORE=",
      "ANTHROPIC_API_KEY=",
      "EXIF_MODE=full",
      "DRY_RUN=false"};
  // A name given in `extra` replaces the one above (the first of a name is the one a program reads).
  for (const auto& e : extra) {
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return bench::spawn_child(
      program, {"--drop", (data / "processing" / "art.tif").string(), (data / "processing" / "art.jpg").string()}, env,
      stderr_file);
}

// The drop's local work (unthrottled sink): the print PNG on every core against on one core,
// alternating; the ratio is the median over the pairs of (every core) / (one core).
void BM_DropLocalWorkPaired(benchmark::State& state) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  StorageSink sink;
  std::vector<double> one, all, ratios;
  double peak_one = 0, peak_all = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      double t_one = 0, t_all = 0;
      for (int side = 0; side < 2; ++side) {
        const bool every_core = (side == 0) == (i % 2 == 1);  // alternate which side goes first
        auto r = run_bench_drop(root, sink, {every_core ? "PRINT_PNG_THREADS=0" : "PRINT_PNG_THREADS=1"});
        if (r.status != 0) {
          state.SkipWithError("the drop failed");
          return;
        }
        (every_core ? t_all : t_one) = r.seconds;
        (every_core ? peak_all : peak_one) = std::max(every_core ? peak_all : peak_one, r.peak_mb);
      }
      one.push_back(t_one);
      all.push_back(t_all);
      ratios.push_back(t_all / t_one);
    }
  }
  state.counters["one_core_s"] = median(one);
  state.counters["all_cores_s"] = median(all);
  state.counters["all_over_one"] = median(ratios);
  state.counters["peak_one_MB"] = peak_one;
  state.counters["peak_all_MB"] = peak_all;
  state.counters["threads"] = std::max(1u, std::thread::hardware_concurrency());
}
BENCHMARK(BM_DropLocalWorkPaired)->Unit(benchmark::kSecond)->Iterations(1);

// The drop behind one 1 Gbit/s uplink: its wall time against the bytes it sends divided by the
// bandwidth (1.0 would be an upload that never waits for the encodes).
// The drop against a sink of `bytes_per_second` (0: as fast as it reads).
void drop_against_sink(benchmark::State& state, double bytes_per_second) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  StorageSink sink(bytes_per_second);
  // With TOVRANE_BENCH_REFERENCE (another build's bench_drop_stages) each pair runs the drop of
  // that build and of this one, alternating which goes first.
  const char* reference = std::getenv("TOVRANE_BENCH_REFERENCE");
  const int sides = reference && *reference ? 2 : 1;
  struct Side {
    std::vector<double> walls, ratios, before_first, after_last;
    double peak = 0;
  } side_of[2];
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      for (int k = 0; k < sides; ++k) {
        const int which = sides == 1 ? 0 : (k + i) % 2;  // 0: this build, 1: the reference
        auto& side = side_of[which];
        const long long before = sink.received();
        sink.forget_marks();
        auto r = run_bench_drop(root, sink, {}, which == 0 ? g_self : std::string(reference));
        const auto ended = std::chrono::steady_clock::now();
        if (r.status != 0) {
          state.SkipWithError("the drop failed");
          return;
        }
        const auto [first, last] = sink.marks();
        side.walls.push_back(r.seconds);
        if (bytes_per_second > 0)
          side.ratios.push_back(r.seconds / (static_cast<double>(sink.received() - before) / bytes_per_second));
        side.before_first.push_back(r.seconds - std::chrono::duration<double>(ended - first).count());
        side.after_last.push_back(std::chrono::duration<double>(ended - last).count());
        side.peak = std::max(side.peak, r.peak_mb);
      }
    }
  }
  // From the child's start to the sink's first byte (the program's own start-up included), and
  // from the sink's last byte to the child's exit.
  for (int which = 0; which < sides; ++which) {
    const auto& side = side_of[which];
    const std::string tag = which == 0 ? "" : "ref_";
    state.counters[tag + "wall_s"] = median(side.walls);
    if (bytes_per_second > 0) state.counters[tag + "wall_over_bytes_by_bandwidth"] = median(side.ratios);
    state.counters[tag + "before_first_byte_s"] = median(side.before_first);
    state.counters[tag + "after_last_byte_s"] = median(side.after_last);
    state.counters[tag + "peak_rss_MB"] = side.peak;
  }
  if (sides == 2) {
    std::vector<double> ratio;
    for (size_t i = 0; i < side_of[0].walls.size(); ++i) ratio.push_back(side_of[0].walls[i] / side_of[1].walls[i]);
    state.counters["wall_this_over_ref"] = median(ratio);
  }
}
void BM_DropAtOneGigabit(benchmark::State& state) { drop_against_sink(state, 1e9 / 8); }
BENCHMARK(BM_DropAtOneGigabit)->Unit(benchmark::kSecond)->Iterations(1);
void BM_DropUnthrottled(benchmark::State& state) { drop_against_sink(state, 0); }
BENCHMARK(BM_DropUnthrottled)->Unit(benchmark::kSecond)->Iterations(1);

// The worker's resident memory right after a drop of the bench master (unthrottled sink) and
// after it gives back what the drop freed, as the worker loop does between drops.
void BM_WorkerMemoryAfterDrop(benchmark::State& state) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  StorageSink sink;
  const fs::path report = root / "memory.txt";
  double after = 0, released = 0, peak = 0;
  for (auto _ : state) {
    const fs::path data = root / "data";
    fs::remove_all(data);
    fs::create_directories(data / "processing");
    fs::copy_file(root / "source.tif", data / "processing" / "art.tif");
    fs::copy_file(root / "source.jpg", data / "processing" / "art.jpg");
    auto r = spawn({"--drop-memory", (data / "processing" / "art.tif").string(),
                    (data / "processing" / "art.jpg").string(), report.string()},
                   {"TOVRANE_DATA_DIR=" + data.string(), "S3_ACCESS_KEY_ID=bench", "S3_SECRET_ACCESS_KEY=bench",
                    "S3_BUCKET_NAME=art", "S3_ENDPOINT_URL=https://s3.bench.test",
                    "TOVRANE_HTTP_REDIRECTS=s3.bench.test=http://127.0.0.1:" + std::to_string(sink.port()),
                    "GELATO_API_KEY=", "SHOPIFY_STORE=", "ANTHROPIC_API_KEY=", "EXIF_MODE=full", "DRY_RUN=false"});
    std::ifstream in(report);
    if (r.status != 0 || !(in >> after >> released)) {
      state.SkipWithError("the drop failed");
      return;
    }
    peak = r.peak_mb;
  }
  state.counters["rss_after_drop_MB"] = after;
  state.counters["rss_after_release_MB"] = released;
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_WorkerMemoryAfterDrop)->Unit(benchmark::kSecond)->Iterations(1);

// Child mode: the print PNG as the drop makes it (make_printful_png) on `threads` threads.
int encode_banded_print_png(const fs::path& master, unsigned threads, bool zlib) {
  try {
    tovrane::worker::make_printful_png(
        master, threads, zlib ? tovrane::worker::PngDeflater::zlib : tovrane::worker::PngDeflater::libdeflate);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "encode failed: %s\n", e.what());
    return 1;
  }
}

// The print PNG's encoder on every core against libvips' PNG saver with the same filters and
// level (the encoder the drop used before): time, size and peak memory, alternating.
void BM_PrintPngEncoderPaired(benchmark::State& state) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  const fs::path source = root / "source.tif";
  const fs::path vips_out = root / "vips.png";
  const fs::path banded_out = fs::path(source.string() + ".printful.png");
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> time_ratios;
  double peak_vips = 0, peak_banded = 0, t_vips = 0, t_banded = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      for (int side = 0; side < 2; ++side) {
        const bool banded = (side == 0) == (i % 2 == 1);
        auto r = banded ? spawn({"--print-png-banded", source.string(), std::to_string(threads)}, {})
                        : spawn({"--print-png", source.string(), vips_out.string(), "1"}, {});
        if (r.status != 0) {
          state.SkipWithError("the encode failed");
          return;
        }
        (banded ? t_banded : t_vips) = r.seconds;
        (banded ? peak_banded : peak_vips) = std::max(banded ? peak_banded : peak_vips, r.peak_mb);
      }
      time_ratios.push_back(t_banded / t_vips);
    }
  }
  state.counters["threads"] = threads;
  state.counters["time_banded_over_libvips"] = median(time_ratios);
  state.counters["size_banded_over_libvips"] =
      static_cast<double>(fs::file_size(banded_out)) / static_cast<double>(fs::file_size(vips_out));
  state.counters["peak_banded_over_libvips"] = peak_banded / std::max(1.0, peak_vips);
  state.counters["libvips_s"] = t_vips;
  state.counters["banded_s"] = t_banded;
  state.counters["peak_libvips_MB"] = peak_vips;
  state.counters["peak_banded_MB"] = peak_banded;
}
BENCHMARK(BM_PrintPngEncoderPaired)->Unit(benchmark::kSecond)->Iterations(1);

// The print PNG's banded encoder with libdeflate against the same encoder with zlib (same filters,
// level 1, every core), alternating: time, size and peak memory. Each file is decoded by libvips
// and compared with the other pixel for pixel.
void BM_PrintPngDeflaterPaired(benchmark::State& state) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  const fs::path source = root / "source.tif";
  const fs::path out = fs::path(source.string() + ".printful.png");
  const fs::path zlib_out = root / "zlib.png", fast_out = root / "libdeflate.png";
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> time_ratios, cpu_ratios;
  double peak_zlib = 0, peak_fast = 0, t_zlib = 0, t_fast = 0, cpu_zlib = 0, cpu_fast = 0;
  std::uintmax_t size_zlib = 0, size_fast = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      for (int side = 0; side < 2; ++side) {
        const bool fast = (side == 0) == (i % 2 == 1);
        auto r =
            spawn({"--print-png-banded", source.string(), std::to_string(threads), fast ? "libdeflate" : "zlib"}, {});
        if (r.status != 0) {
          state.SkipWithError("the encode failed");
          return;
        }
        (fast ? t_fast : t_zlib) = r.seconds;
        (fast ? cpu_fast : cpu_zlib) = r.cpu_seconds;
        (fast ? peak_fast : peak_zlib) = std::max(fast ? peak_fast : peak_zlib, r.peak_mb);
        (fast ? size_fast : size_zlib) = fs::file_size(out);
        fs::rename(out, fast ? fast_out : zlib_out);
      }
      time_ratios.push_back(t_fast / t_zlib);
      cpu_ratios.push_back(cpu_fast / cpu_zlib);
      std::fprintf(stderr, "pair %d: libdeflate %.2f s (cpu %.2f s), zlib %.2f s (cpu %.2f s)\n", i + 1, t_fast,
                   cpu_fast, t_zlib, cpu_zlib);
    }
  }
  tovrane::worker::ensure_vips();
  auto a = vips::VImage::new_from_file(fast_out.c_str());
  auto b = vips::VImage::new_from_file(zlib_out.c_str());
  const bool same =
      a.width() == b.width() && a.height() == b.height() && a.bands() == b.bands() && (a - b).abs().max() == 0;
  if (!same) state.SkipWithError("the two files decode to different pixels");
  state.counters["time_libdeflate_over_zlib"] = median(time_ratios);
  state.counters["cpu_libdeflate_over_zlib"] = median(cpu_ratios);
  state.counters["size_libdeflate_over_zlib"] = static_cast<double>(size_fast) / static_cast<double>(size_zlib);
  state.counters["peak_libdeflate_over_zlib"] = peak_fast / std::max(1.0, peak_zlib);
  state.counters["zlib_s"] = t_zlib;
  state.counters["libdeflate_s"] = t_fast;
  state.counters["zlib_MB"] = size_zlib / 1048576.0;
  state.counters["libdeflate_MB"] = size_fast / 1048576.0;
  std::error_code ec;
  fs::remove(zlib_out, ec);
  fs::remove(fast_out, ec);
}
BENCHMARK(BM_PrintPngDeflaterPaired)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// Asks the kernel to drop the file's pages from its cache, so that the next read comes from the
// disk (a no-op where the folder lives in memory, as on a tmpfs).
void drop_from_page_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Seconds the fingerprint of the file takes; empty when it could not be read.
std::optional<double> time_content_hash(const fs::path& file) {
  const auto started = std::chrono::steady_clock::now();
  if (!tovrane::shared::file_content_hash(file)) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The fingerprint (XXH3-128) each drop takes of its master to find the work an earlier try of
// the same files kept, on the bench master (100 MP: about 600 MB): with the file in the page
// cache (a drop usually finds the file it was just handed there) and after the cache dropped it
// (read from the disk), in MB/s, and as a share of a whole drop A-C of the same master against
// the unthrottled sink (whose wall time includes the fingerprint). Alternating, medians over
// the pairs.
void BM_ContentHashShareOfDrop(benchmark::State& state) {
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  const fs::path source = root / "source.tif";
  const double mb = static_cast<double>(fs::file_size(source)) / 1e6;
  StorageSink sink;
  std::vector<double> warm, cold, drops, warm_share, cold_share;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      (void)tovrane::shared::file_content_hash(source);  // in the page cache
      const auto warm_s = time_content_hash(source);
      drop_from_page_cache(source);
      const auto cold_s = time_content_hash(source);
      if (!warm_s || !cold_s) {
        state.SkipWithError("the master could not be read");
        return;
      }
      auto r = run_bench_drop(root, sink, {});
      if (r.status != 0) {
        state.SkipWithError("the drop failed");
        return;
      }
      warm.push_back(*warm_s);
      cold.push_back(*cold_s);
      drops.push_back(r.seconds);
      warm_share.push_back(*warm_s / r.seconds);
      cold_share.push_back(*cold_s / r.seconds);
      std::fprintf(stderr, "pair %d: fingerprint %.3f s cached, %.3f s from disk; drop %.2f s\n", i + 1, *warm_s,
                   *cold_s, r.seconds);
    }
  }
  state.counters["master_MB"] = mb;
  state.counters["cached_s"] = median(warm);
  state.counters["cached_MB_per_s"] = mb / median(warm);
  state.counters["disk_s"] = median(cold);
  state.counters["disk_MB_per_s"] = mb / median(cold);
  state.counters["drop_wall_s"] = median(drops);
  state.counters["cached_share_of_drop"] = median(warm_share);
  state.counters["disk_share_of_drop"] = median(cold_share);
}
BENCHMARK(BM_ContentHashShareOfDrop)->Unit(benchmark::kSecond)->Iterations(1);

// Epoch seconds of the first line of the log that holds `marker` ("YYYY-MM-DD HH:MM:SS,mmm - ...",
// local time); empty when there is none.
std::optional<double> log_time_of(const fs::path& log, const std::string& marker) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(marker) == std::string::npos || line.size() < 23) continue;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
      return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + ms / 1000.0;
  }
  return std::nullopt;
}

double epoch_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The other build TOVRANE_BENCH_REFERENCE names (its bench_drop_stages), whose drops the paired
// benchmarks below run in turn with this build's; empty (the benchmark skipped) when none is named.
std::string reference_build(benchmark::State& state) {
  const char* reference = std::getenv("TOVRANE_BENCH_REFERENCE");
  if (reference && *reference) return reference;
  state.SkipWithError("TOVRANE_BENCH_REFERENCE names no build to compare with");
  return "";
}

// What the fingerprint still costs a drop's local work: the whole drop A-C of this build against
// another build's (TOVRANE_BENCH_REFERENCE: the bench_drop_stages of a build that reads the
// fingerprint before the drop's first stage), alternating which goes first, against the
// unthrottled sink (gigabit 0) or behind one 1 Gbit/s uplink (gigabit 1), with no kept work for
// the drop to find. Per run: the child's wall time, the seconds from its start to the first line
// of stage A ("archiving and uploading", which holds the program's start and whatever the drop
// does before its first stage), and stage A's own time. Per pair also the fingerprint of the
// master alone (in the page cache, as the drop finds it).
void BM_DropFingerprintOffThePath(benchmark::State& state) {
  const std::string reference = reference_build(state);
  if (reference.empty()) return;
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  const fs::path source = root / "source.tif";
  StorageSink sink(state.range(0) != 0 ? 1e9 / 8 : 0);
  struct Side {
    std::vector<double> walls, to_stage_a, stage_a;
  } side_of[2];  // 0: this build, 1: the reference
  std::vector<double> saved, hashes;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      double wall[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const int which = (k + i) % 2;
        const fs::path log = root / "drop.log";
        const double spawned = epoch_seconds_now();
        auto r = run_bench_drop(root, sink, {}, which == 0 ? g_self : reference, log.string());
        const auto stage_a = log_time_of(log, "- archiving and uploading ");
        const auto stage_a_end = log_time_of(log, "[INGESTION] art.tif - complete in");
        if (stage_a && stage_a_end) side_of[which].stage_a.push_back(*stage_a_end - *stage_a);
        if (r.status != 0 || !stage_a) {
          state.SkipWithError("the drop failed");
          return;
        }
        wall[which] = r.seconds;
        side_of[which].walls.push_back(r.seconds);
        side_of[which].to_stage_a.push_back(*stage_a - spawned);
      }
      (void)tovrane::shared::file_content_hash(source);
      const auto hash_s = time_content_hash(source);
      if (!hash_s) {
        state.SkipWithError("the master could not be read");
        return;
      }
      saved.push_back(wall[1] - wall[0]);
      hashes.push_back(*hash_s);
      std::fprintf(stderr,
                   "pair %d: this build %.2f s (stage A after %.3f s, %.3f s long), reference %.2f s (stage A after "
                   "%.3f s, %.3f s long), fingerprint %.3f s\n",
                   i + 1, wall[0], side_of[0].to_stage_a.back(), side_of[0].stage_a.back(), wall[1],
                   side_of[1].to_stage_a.back(), side_of[1].stage_a.back(), *hash_s);
    }
  }
  state.counters["drop_s"] = median(side_of[0].walls);
  state.counters["ref_drop_s"] = median(side_of[1].walls);
  state.counters["saved_s"] = median(saved);
  state.counters["to_stage_a_s"] = median(side_of[0].to_stage_a);
  state.counters["ref_to_stage_a_s"] = median(side_of[1].to_stage_a);
  state.counters["stage_a_s"] = median(side_of[0].stage_a);
  state.counters["ref_stage_a_s"] = median(side_of[1].stage_a);
  state.counters["fingerprint_s"] = median(hashes);
}
BENCHMARK(BM_DropFingerprintOffThePath)->ArgName("gigabit")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

namespace {

// Gelato's product API as far as stage D uses it: templates of two variants with one image
// placeholder each, creates that answer a new product id, and the store's (empty) product list.
class GelatoStandIn {
 public:
  GelatoStandIn() {
    using nlohmann::json;
    auto& server = http_.routes();
    server.Get(R"(/v1/templates/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1];
      json variants = json::array();
      for (const char* v : {"-v1", "-v2"})
        variants.push_back({{"id", id + v}, {"imagePlaceholders", json::array({json{{"name", "ImageFront"}}})}});
      res.set_content(json{{"id", id}, {"templateName", id}, {"productType", "poster"}, {"variants", variants}}.dump(),
                      "application/json");
    });
    server.Post(R"(/v1/stores/[^/]+/products:create-from-template)", [this](const httplib::Request&,
                                                                            httplib::Response& res) {
      res.status = 201;
      res.set_content(json{{"id", "gp-" + std::to_string(++made_)}, {"status", "created"}}.dump(), "application/json");
    });
    server.Get(R"(/v1/stores/[^/]+/products)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"products": []})", "application/json");
    });
    http_.start();
  }
  int port() const { return http_.port(); }

 private:
  std::atomic<int> made_{0};
  LocalServer http_;
};

// Width, height and pixels (8-bit, as decoded) of the first row picture of a catalogue workbook.
struct RowPicture {
  int width = 0, height = 0;
  vips::VImage pixels;
};
std::optional<RowPicture> first_row_picture(const fs::path& workbook) {
  try {
    const auto rows = tovrane::worker::read_workbook_rows(workbook);
    if (rows.empty() || rows[0].picture_png.empty()) return std::nullopt;
    const auto& png = rows[0].picture_png;
    tovrane::worker::ensure_vips();
    auto img = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    return RowPicture{img.width(), img.height(), img};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The catalogue row's picture of the first Gelato product, made from the preview instead of the
// master: the whole drop (stages A to F, two Gelato templates against a local stand-in, the
// unthrottled sink) of this build against another build's (TOVRANE_BENCH_REFERENCE: the
// bench_drop_stages of a build that shrinks the master for the picture), alternating which goes
// first. Per run: the child's wall time, stage D's own time, and the seconds from stage D's first
// line to the first product's line (the print file's check, the template, the create and the
// row with its picture). Per pair the two pictures are compared: their size, and the mean
// difference of their samples (0-255).
void BM_DropWorkbookPicture(benchmark::State& state) {
  const std::string reference = reference_build(state);
  if (reference.empty()) return;
  const fs::path root = shared_root();
  if (!make_bench_master(root, state)) return;
  const fs::path templates = root / "templates";
  fs::create_directories(templates);
  std::ofstream(templates / "templates.json")
      << R"([{"name": "Framed Canvas", "gelato_id": "tpl-1", "type": "wall-art"},
             {"name": "Fine Art Poster", "gelato_id": "tpl-2", "type": "wall-art"}])";
  StorageSink sink;
  GelatoStandIn gelato;
  const std::vector<std::string> extra = {
      "GELATO_API_KEY=bench", "GELATO_STORE_ID=store-1", "TOVRANE_TEMPLATES_DIR=" + templates.string(),
      "TOVRANE_HTTP_REDIRECTS=s3.bench.test=http://127.0.0.1:" + std::to_string(sink.port()) +
          ";ecommerce.gelatoapis.com=http://127.0.0.1:" + std::to_string(gelato.port())};
  struct Side {
    std::vector<double> walls, stage_d, to_first_row;
  } side_of[2];  // 0: this build, 1: the reference
  std::vector<double> saved, differences;
  bool same_size = true;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      double wall[2] = {0, 0};
      std::optional<RowPicture> picture[2];
      for (int k = 0; k < 2; ++k) {
        const int which = (k + i) % 2;
        const fs::path log = root / "drop.log";
        auto r = run_bench_drop(root, sink, extra, which == 0 ? g_self : reference, log.string());
        const auto d_start = log_time_of(log, "[GENERATION] art.tif - creating Gelato products");
        const auto first_row = log_time_of(log, "art.tif -> Framed Canvas product");
        const auto d_end = log_time_of(log, "[GENERATION] art.tif - complete in");
        picture[which] = first_row_picture(root / "data" / "tovrane_product_log.xlsx");
        if (r.status != 0 || !d_start || !first_row || !d_end || !picture[which]) {
          state.SkipWithError("the drop failed or made no Gelato product with a picture");
          return;
        }
        wall[which] = r.seconds;
        side_of[which].walls.push_back(r.seconds);
        side_of[which].stage_d.push_back(*d_end - *d_start);
        side_of[which].to_first_row.push_back(*first_row - *d_start);
      }
      const auto& a = *picture[0];
      const auto& b = *picture[1];
      same_size = same_size && a.width == b.width && a.height == b.height;
      const double difference = a.width == b.width && a.height == b.height && a.pixels.bands() == b.pixels.bands()
                                    ? (a.pixels.cast(VIPS_FORMAT_INT) - b.pixels.cast(VIPS_FORMAT_INT)).abs().avg()
                                    : -1;
      saved.push_back(wall[1] - wall[0]);
      differences.push_back(difference);
      std::fprintf(stderr,
                   "pair %d: this build %.2f s (stage D %.3f s, first row after %.3f s), reference %.2f s (stage D "
                   "%.3f s, first row after %.3f s); pictures %dx%d and %dx%d, mean difference %.2f\n",
                   i + 1, wall[0], side_of[0].stage_d.back(), side_of[0].to_first_row.back(), wall[1],
                   side_of[1].stage_d.back(), side_of[1].to_first_row.back(), a.width, a.height, b.width, b.height,
                   difference);
    }
  }
  if (!same_size) state.SkipWithError("the two builds' pictures differ in size");
  state.counters["drop_s"] = median(side_of[0].walls);
  state.counters["ref_drop_s"] = median(side_of[1].walls);
  state.counters["saved_s"] = median(saved);
  state.counters["stage_d_s"] = median(side_of[0].stage_d);
  state.counters["ref_stage_d_s"] = median(side_of[1].stage_d);
  state.counters["first_row_s"] = median(side_of[0].to_first_row);
  state.counters["ref_first_row_s"] = median(side_of[1].to_first_row);
  state.counters["picture_mean_difference"] = median(differences);
}
BENCHMARK(BM_DropWorkbookPicture)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 4 && std::string(argv[1]) == "--make-master") return make_master(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::string(argv[1]) == "--drop") return run_drop(argv[2], argv[3]);
  if (argc >= 5 && std::string(argv[1]) == "--drop-memory") return run_drop_memory(argv[2], argv[3], argv[4]);
  if (argc >= 5 && std::string(argv[1]) == "--print-png")
    return encode_print_png(argv[2], argv[3], std::string(argv[4]) == "1");
  if (argc >= 4 && std::string(argv[1]) == "--print-png-banded")
    return encode_banded_print_png(argv[2], static_cast<unsigned>(std::atoi(argv[3])),
                                   argc >= 5 && std::string(argv[4]) == "zlib");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(shared_root(), ec);
  return 0;
}
