// Peak memory of a catalogue ZIP import: an archive of N images of 50 MiB each (stored, so
// the archive is as large as its images) is imported while the process's peak resident size
// is watched. The archive is written by a child process so its buffers never count here.
//
//   build/bench/bench_catalog_import [images=40] [folder=$TMPDIR]
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/catalog_importer.h"

namespace fs = std::filesystem;

namespace {

long long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Image bytes produced on demand: a PNG signature, then a counter pattern.
struct Generated {
  zip_uint64_t size, pos = 0;
};
zip_int64_t generate(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* g = static_cast<Generated*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      g->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = std::min(len, g->size - g->pos);
      auto* out = static_cast<unsigned char*>(data);
      for (zip_uint64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((g->pos + i) * 31 + 7);
      if (g->pos == 0 && n >= 8) std::memcpy(out, "\x89PNG\r\n\x1a\n", 8);
      g->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = g->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete g;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

void write_archive(const fs::path& path, int images) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::_Exit(2);
  for (int i = 0; i < images; ++i) {
    auto* g = new Generated{static_cast<zip_uint64_t>(tovrane::batch::MAX_IMAGE_DOWNLOAD_SIZE)};
    zip_source_t* src = zip_source_function(z, generate, g);
    auto idx = zip_file_add(z, ("art_" + std::to_string(i) + ".png").c_str(), src, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  std::_Exit(zip_close(z) == 0 ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
  int images = argc > 1 ? std::atoi(argv[1]) : 40;
  fs::path dir = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) /
                 ("tovrane-bench-import-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path zip = dir / "catalogue.zip";
  pid_t child = ::fork();
  if (child == 0) write_archive(zip, images);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "could not write the archive\n");
    fs::remove_all(dir);
    return 1;
  }
  // Peak resident size from here on: reset the high-water mark.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long long idle = status_kib("VmHWM:");
  auto t0 = std::chrono::steady_clock::now();
  auto sess = tovrane::batch::import_from_zip(zip, {dir / "imports", dir / "incoming"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long long peak = status_kib("VmHWM:");
  std::printf("images: %d  archive: %.1f MiB  staged: %lld  status: %s\n", images,
              static_cast<double>(fs::file_size(zip)) / (1 << 20), sess->total, sess->status.c_str());
  std::printf("peak RSS before: %.1f MiB  during import: %.1f MiB  growth: %.1f MiB  time: %.1f s\n", idle / 1024.0,
              peak / 1024.0, (peak - idle) / 1024.0, secs);
  fs::remove_all(dir);
  return (peak - idle) <= 64 * 1024 ? 0 : 1;
}
