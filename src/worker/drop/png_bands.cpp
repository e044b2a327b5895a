#include "worker/drop/png_bands.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrane::worker {

namespace png_bands_detail {

constexpr std::size_t kWindow = 32 * 1024;     // deflate's window: the dictionary a band starts with
constexpr std::size_t kChunkLimit = 1u << 20;  // largest IDAT chunk written

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void append_chunk(std::string& out, const char* type, std::string_view data) {
  png_bands_detail::put_u32(out, static_cast<std::uint32_t>(data.size()));
  const auto start = out.size();
  out.append(type, 4);
  out.append(data);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(4 + data.size()));
  png_bands_detail::put_u32(out, static_cast<std::uint32_t>(crc));
}

// The zlib stream header deflate writes for a 32 KiB window at this level.
std::array<char, 2> zlib_header(int level) {
  const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = ((Z_DEFLATED + (7 << 4)) << 8) | (flags << 6);
  header += 31 - (header % 31);
  return {static_cast<char>(header >> 8), static_cast<char>(header & 0xFF)};
}

inline unsigned cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Filters one row into out[0] (filter type) and out[1..n]: of the five filters the one whose
// bytes, read as signed, have the smallest sum of magnitudes (the first such on a tie).
// `scratch` holds 4 x n bytes.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n, std::size_t bpp, std::uint8_t* out,
                std::uint8_t* scratch) {
  std::uint8_t* sub = scratch;
  std::uint8_t* up = scratch + n;
  std::uint8_t* avg = scratch + 2 * n;
  std::uint8_t* pae = scratch + 3 * n;
  unsigned long s_none = 0, s_sub = 0, s_up = 0, s_avg = 0, s_pae = 0;
  const std::size_t lead = std::min(bpp, n);
  for (std::size_t i = 0; i < lead; ++i) {
    const std::uint8_t x = row[i], b = prior[i];
    sub[i] = x;
    up[i] = static_cast<std::uint8_t>(x - b);
    avg[i] = static_cast<std::uint8_t>(x - (b >> 1));
    pae[i] = static_cast<std::uint8_t>(x - b);  // paeth of (0, b, 0) is b
  }
  for (std::size_t i = lead; i < n; ++i) {
    const std::uint8_t x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    sub[i] = static_cast<std::uint8_t>(x - a);
    up[i] = static_cast<std::uint8_t>(x - b);
    avg[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
    pae[i] = static_cast<std::uint8_t>(x - paeth(a, b, c));
  }
  for (std::size_t i = 0; i < n; ++i) {
    s_none += cost(row[i]);
    s_sub += cost(sub[i]);
    s_up += cost(up[i]);
    s_avg += cost(avg[i]);
    s_pae += cost(pae[i]);
  }
  const std::uint8_t* best = row;
  std::uint8_t type = 0;
  unsigned long least = s_none;
  const std::pair<unsigned long, const std::uint8_t*> others[] = {{s_sub, sub}, {s_up, up}, {s_avg, avg}, {s_pae, pae}};
  for (std::uint8_t t = 1; t <= 4; ++t) {
    if (others[t - 1].first < least) {
      least = others[t - 1].first;
      best = others[t - 1].second;
      type = t;
    }
  }
  out[0] = type;
  std::memcpy(out + 1, best, n);
}

// One band: `history` rows before its own `rows` (the context its filter and dictionary need),
// then its own rows, all in `pixels`.
struct Band {
  std::uint32_t first_row = 0;  // image row of its first own row
  std::uint32_t history = 0;
  std::uint32_t rows = 0;
  bool last = false;
  std::vector<std::uint8_t> pixels;
  // Results.
  std::string chunks;      // IDAT chunks of this band's piece of the stream
  uLong adler = 1;         // of its own filtered bytes
  std::size_t length = 0;  // its own filtered bytes
  std::exception_ptr error;
  bool done = false;
};

// Per-thread deflate state, reset for every band.
class Deflater {
 public:
  explicit Deflater(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void encode(Band& band, std::size_t row_bytes, std::size_t bpp, int level) {
    const std::size_t line = row_bytes + 1;
    const std::uint64_t top = std::uint64_t{band.first_row} - band.history;  // image row of pixels' first row
    // Rows filtered: every row whose prior row is known (the first buffered row only at the top).
    const std::uint32_t from = top == 0 ? 0 : 1;
    const std::size_t total_rows = std::size_t{band.history} + band.rows;
    filtered_.resize((total_rows - from) * line);
    scratch_.resize(4 * row_bytes);
    zeros_.assign(row_bytes, 0);
    for (std::size_t r = from; r < total_rows; ++r) {
      const std::uint8_t* row = band.pixels.data() + r * row_bytes;
      const std::uint8_t* prior = r == 0 ? zeros_.data() : row - row_bytes;
      filter_row(row, prior, row_bytes, bpp, filtered_.data() + (r - from) * line, scratch_.data());
    }
    const std::size_t dict_bytes = (band.history - from) * line;
    const std::uint8_t* own = filtered_.data() + dict_bytes;
    band.length = std::size_t{band.rows} * line;
    band.adler = adler32_z(1, own, band.length);

    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("deflate reset failed");
    if (dict_bytes > 0) {
      const std::size_t n = std::min(dict_bytes, kWindow);
      if (deflateSetDictionary(&z_, own - n, static_cast<uInt>(n)) != Z_OK)
        throw std::runtime_error("deflate dictionary refused");
    }
    std::string stream;
    if (band.first_row == 0) {
      auto h = zlib_header(level);
      stream.append(h.data(), 2);
    }
    z_.next_in = const_cast<Bytef*>(own);
    std::size_t used = stream.size();
    // Room for the whole piece; the loop grows it should zlib's bound ever fall short.
    stream.resize(used + deflateBound(&z_, static_cast<uLong>(band.length)) + 64);
    std::size_t left = band.length;
    const int flush_at_end = band.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const uInt take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      z_.avail_in = take;
      left -= take;
      const int flush = left == 0 ? flush_at_end : Z_NO_FLUSH;
      int rc;
      do {
        if (stream.size() - used < 1024) stream.resize(stream.size() + 64 * 1024);
        const uInt room = static_cast<uInt>(std::min<std::size_t>(stream.size() - used, 1u << 30));
        z_.next_out = reinterpret_cast<Bytef*>(stream.data() + used);
        z_.avail_out = room;
        rc = deflate(&z_, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        used += room - z_.avail_out;
      } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      if (left == 0) break;
    }
    stream.erase(used);
    band.chunks.clear();
    band.chunks.reserve(stream.size() + 12 * (stream.size() / kChunkLimit + 1));
    for (std::size_t at = 0; at < stream.size(); at += kChunkLimit) {
      append_chunk(band.chunks, "IDAT", std::string_view(stream).substr(at, kChunkLimit));
    }
    band.pixels = {};  // the raw rows are no longer needed while the band waits its turn
  }

 private:
  z_stream z_{};
  std::vector<std::uint8_t> filtered_, scratch_, zeros_;
};

}  // namespace png_bands_detail

unsigned png_encode_threads(long long setting) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (setting <= 0) return cores;
  return static_cast<unsigned>(std::min<long long>(setting, cores));
}

struct BandedPngWriter::State {
  PngLayout layout;
  PngEncodeOptions options;
  PngSink sink;
  std::size_t row_bytes = 0, bpp = 0;
  std::uint32_t rows_per_band = 1, history_rows = 1;
  std::uint32_t rows_taken = 0;
  std::size_t max_in_flight = 1;
  uLong adler = 1;
  bool finished = false;

  std::shared_ptr<png_bands_detail::Band> filling;  // the band being filled
  std::vector<std::uint8_t> tail;                   // the last rows given (up to history_rows), for the next band

  std::unique_ptr<png_bands_detail::Deflater> inline_deflater;  // one thread: bands are encoded by the caller
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<std::shared_ptr<png_bands_detail::Band>> queue;      // waiting for a thread
  std::deque<std::shared_ptr<png_bands_detail::Band>> in_flight;  // submitted, in file order
  bool stopping = false;
  std::vector<std::thread> threads;

  ~State() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      queue.clear();
    }
    work_cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  void run_thread() {
    std::unique_ptr<png_bands_detail::Deflater> deflater;
    for (;;) {
      std::shared_ptr<png_bands_detail::Band> band;
      {
        std::unique_lock<std::mutex> lock(mu);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        band = std::move(queue.front());
        queue.pop_front();
      }
      try {
        if (!deflater) deflater = std::make_unique<png_bands_detail::Deflater>(options.level);
        deflater->encode(*band, row_bytes, bpp, options.level);
      } catch (...) {
        band->error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        band->done = true;
      }
      done_cv.notify_all();
    }
  }

  void start_band() {
    filling = std::make_shared<png_bands_detail::Band>();
    filling->first_row = rows_taken;
    filling->history = static_cast<std::uint32_t>(tail.size() / row_bytes);
    filling->rows = 0;
    const std::uint32_t own = std::min(rows_per_band, layout.height - rows_taken);
    filling->pixels.reserve((std::size_t{filling->history} + own) * row_bytes);
    filling->pixels.assign(tail.begin(), tail.end());
  }

  void submit() {
    auto band = std::move(filling);
    band->last = band->first_row + band->rows == layout.height;
    // Keep the last rows as the next band's history.
    const std::size_t keep = std::min<std::size_t>(history_rows, std::size_t{band->history} + band->rows) * row_bytes;
    tail.assign(band->pixels.end() - static_cast<std::ptrdiff_t>(keep), band->pixels.end());
    if (!inline_deflater && threads.empty())
      inline_deflater = std::make_unique<png_bands_detail::Deflater>(options.level);
    if (inline_deflater) {
      inline_deflater->encode(*band, row_bytes, bpp, options.level);
      band->done = true;
      write_band(*band);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(band);
      in_flight.push_back(band);
    }
    work_cv.notify_one();
    write_finished(max_in_flight);
  }

  // Writes finished bands in order; waits while `limit` or more are still held.
  void write_finished(std::size_t limit) {
    for (;;) {
      std::shared_ptr<png_bands_detail::Band> front;
      {
        std::unique_lock<std::mutex> lock(mu);
        if (in_flight.empty()) return;
        if (!in_flight.front()->done) {
          if (in_flight.size() < limit) return;
          done_cv.wait(lock, [&] { return in_flight.front()->done; });
        }
        front = std::move(in_flight.front());
        in_flight.pop_front();
      }
      write_band(*front);
    }
  }

  void write_band(png_bands_detail::Band& band) {
    if (band.error) std::rethrow_exception(band.error);
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    sink(band.chunks);
    band.chunks = {};
  }
};

BandedPngWriter::BandedPngWriter(PngLayout layout, PngEncodeOptions options, PngSink sink)
    : state_(std::make_unique<State>()) {
  if (layout.width == 0 || layout.height == 0 || layout.width > 0x7FFFFFFFu || layout.height > 0x7FFFFFFFu)
    throw std::invalid_argument("PNG size out of range");
  if (layout.channels < 1 || layout.channels > 4) throw std::invalid_argument("PNG takes 1 to 4 channels");
  if (layout.bit_depth != 8 && layout.bit_depth != 16) throw std::invalid_argument("PNG bit depth must be 8 or 16");
  if (options.level < 0 || options.level > 9) throw std::invalid_argument("zlib level must be 0 to 9");
  auto& s = *state_;
  s.bpp = static_cast<std::size_t>(layout.channels) * (layout.bit_depth / 8);
  s.row_bytes = std::size_t{layout.width} * s.bpp;
  std::size_t per_band = options.rows_per_band;
  if (per_band == 0) per_band = std::max<std::size_t>(1, options.band_bytes / s.row_bytes);
  s.rows_per_band = static_cast<std::uint32_t>(std::min<std::size_t>(per_band, layout.height));
  // Rows before a band: enough filtered bytes for a full window, and the row before those.
  s.history_rows = static_cast<std::uint32_t>((png_bands_detail::kWindow + s.row_bytes) / (s.row_bytes + 1) + 1);
  const std::uint32_t bands = (layout.height + s.rows_per_band - 1) / s.rows_per_band;
  const unsigned threads = std::max(1u, std::min<unsigned>(options.threads, bands));
  s.max_in_flight = 2 * std::size_t{threads};
  s.layout = std::move(layout);
  s.options = options;
  s.sink = std::move(sink);

  std::string head("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  png_bands_detail::put_u32(ihdr, s.layout.width);
  png_bands_detail::put_u32(ihdr, s.layout.height);
  static const char kColourType[] = {0, 0, 4, 2, 6};
  ihdr.push_back(static_cast<char>(s.layout.bit_depth));
  ihdr.push_back(kColourType[s.layout.channels]);
  ihdr.append(3, '\0');  // deflate, adaptive filtering, no interlace
  png_bands_detail::append_chunk(head, "IHDR", ihdr);
  if (!s.layout.icc_profile.empty()) {
    uLongf size = compressBound(static_cast<uLong>(s.layout.icc_profile.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(s.layout.icc_profile.data()),
                  static_cast<uLong>(s.layout.icc_profile.size()), 6) != Z_OK)
      throw std::runtime_error("ICC profile could not be compressed");
    packed.resize(size);
    std::string iccp("icc", 3);
    iccp.push_back('\0');  // name's end
    iccp.push_back('\0');  // deflate
    png_bands_detail::append_chunk(head, "iCCP", iccp + packed);
  }
  if (s.layout.pixels_per_metre_x > 0 && s.layout.pixels_per_metre_y > 0) {
    std::string phys;
    png_bands_detail::put_u32(phys, s.layout.pixels_per_metre_x);
    png_bands_detail::put_u32(phys, s.layout.pixels_per_metre_y);
    phys.push_back(1);  // metre
    png_bands_detail::append_chunk(head, "pHYs", phys);
  }
  s.sink(head);
  if (threads > 1) {
    for (unsigned i = 0; i < threads; ++i) s.threads.emplace_back([&s] { s.run_thread(); });
  }
}

BandedPngWriter::~BandedPngWriter() = default;

std::size_t BandedPngWriter::row_bytes() const { return state_->row_bytes; }

void BandedPngWriter::add_rows(const std::uint8_t* rows, std::size_t count, std::size_t stride) {
  auto& s = *state_;
  if (s.finished) throw std::logic_error("PNG already finished");
  if (count > s.layout.height - s.rows_taken) throw std::logic_error("more rows than the PNG's height");
  for (std::size_t i = 0; i < count; ++i) {
    if (!s.filling) s.start_band();
    auto& px = s.filling->pixels;
    px.insert(px.end(), rows + i * stride, rows + i * stride + s.row_bytes);
    ++s.filling->rows;
    ++s.rows_taken;
    if (s.filling->rows == s.rows_per_band || s.rows_taken == s.layout.height) s.submit();
  }
}

void BandedPngWriter::finish() {
  auto& s = *state_;
  if (s.finished) return;
  if (s.rows_taken != s.layout.height) throw std::logic_error("PNG finished before its last row");
  s.write_finished(1);
  s.finished = true;
  s.stop();
  std::string end;
  std::string adler;
  png_bands_detail::put_u32(adler, static_cast<std::uint32_t>(s.adler));
  png_bands_detail::append_chunk(end, "IDAT", adler);
  png_bands_detail::append_chunk(end, "IEND", {});
  s.sink(end);
}

}  // namespace tovrane::worker
