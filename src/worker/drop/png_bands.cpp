#include "worker/drop/png_bands.h"

#include <libdeflate.h>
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
constexpr std::size_t kPart = 32 * 1024;       // bytes libdeflate deflates at once
constexpr std::size_t kLeastPart = 4 * 1024;   // a part that is not one block is halved down to this

// What a sync flush writes after the last block: an empty, not final, stored block. Its three
// header bits go first; the rest of the byte they end in is skipped.
constexpr char kEmptyStoredBlock[] = {0, 0, '\xff', '\xff'};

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

// Reads a deflate stream's bits in order (the first bit of a byte is its lowest).
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}
  unsigned bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    const unsigned b = (data_[pos_ >> 3] >> (pos_ & 7)) & 1u;
    ++pos_;
    return b;
  }
  unsigned bits(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v |= bit() << i;
    return v;
  }
  bool ok() const { return ok_; }

 private:
  const std::uint8_t* data_;
  std::size_t bits_, pos_ = 0;
  bool ok_ = true;
};

// Where a deflate stream of exactly one block, final and with its own (dynamic) codes, ends:
// the bit after its end-of-block code. The code is known from the block's header, and the bits
// after it to the end of the last byte are zeros; 0 when the data is not such a block or when
// more than one place fits (the caller then makes the part another way).
std::size_t single_block_end(const std::uint8_t* data, std::size_t size) {
  BitReader in(data, size);
  if (in.bit() != 1 || in.bits(2) != 2) return 0;  // not final, or not a block with its own codes
  const unsigned literal_codes = in.bits(5) + 257, distance_codes = in.bits(5) + 1, length_codes = in.bits(4) + 4;
  static const std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::uint8_t length_of[19] = {};
  for (unsigned i = 0; i < length_codes; ++i) length_of[kOrder[i]] = static_cast<std::uint8_t>(in.bits(3));
  // The code of the code lengths (canonical, at most 7 bits), decoded a bit at a time.
  unsigned count[8] = {}, first_index[8] = {};
  std::uint8_t by_code[19];
  for (unsigned sym = 0; sym < 19; ++sym) ++count[length_of[sym]];
  count[0] = 0;
  for (unsigned len = 1, at = 0; len < 8; ++len) {
    first_index[len] = at;
    at += count[len];
  }
  {
    unsigned next[8];
    std::copy(std::begin(first_index), std::end(first_index), next);
    for (unsigned sym = 0; sym < 19; ++sym)
      if (length_of[sym]) by_code[next[length_of[sym]]++] = static_cast<std::uint8_t>(sym);
  }
  auto decode = [&]() -> int {
    unsigned code = 0, first = 0;
    for (unsigned len = 1; len < 8; ++len) {
      code |= in.bit();
      if (code - first < count[len]) return by_code[first_index[len] + code - first];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    return -1;
  };
  std::vector<std::uint8_t> lengths(literal_codes + distance_codes, 0);
  for (std::size_t i = 0; i < lengths.size();) {
    const int sym = decode();
    if (sym < 0 || !in.ok()) return 0;
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (i == 0) return 0;
      value = lengths[i - 1];
      repeat = 3 + in.bits(2);
    } else if (sym == 17) {
      repeat = 3 + in.bits(3);
    } else {
      repeat = 11 + in.bits(7);
    }
    if (i + repeat > lengths.size()) return 0;
    std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
    i += repeat;
  }
  if (!in.ok()) return 0;
  // The canonical code of the end-of-block symbol (256).
  const unsigned eob_length = lengths[256];
  if (eob_length == 0) return 0;
  unsigned per_length[16] = {};
  for (unsigned sym = 0; sym < literal_codes; ++sym) ++per_length[lengths[sym]];
  per_length[0] = 0;
  unsigned code = 0;
  for (unsigned len = 1; len <= eob_length; ++len) code = (code + per_length[len - 1]) << 1;
  for (unsigned sym = 0; sym < 256; ++sym)
    if (lengths[sym] == eob_length) ++code;
  auto bit_at = [&](std::size_t i) { return (data[i >> 3] >> (i & 7)) & 1u; };
  const std::size_t total = size * 8;
  std::size_t found = 0;
  for (std::size_t padding = 0; padding < 8 && padding + eob_length < total; ++padding) {
    const std::size_t end = total - padding;
    bool fits = true;
    for (std::size_t i = end; i < total && fits; ++i) fits = bit_at(i) == 0;
    for (unsigned j = 0; j < eob_length && fits; ++j)
      fits = bit_at(end - eob_length + j) == ((code >> (eob_length - 1 - j)) & 1u);
    if (!fits) continue;
    if (found) return 0;
    found = end;
  }
  return found;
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
  Deflater(int level, PngDeflater kind) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) throw std::bad_alloc();
    if (kind == PngDeflater::libdeflate && level > 0) {
      fast_ = libdeflate_alloc_compressor(level);
      if (!fast_) {
        deflateEnd(&z_);
        throw std::bad_alloc();
      }
    }
  }
  ~Deflater() {
    deflateEnd(&z_);
    if (fast_) libdeflate_free_compressor(fast_);
  }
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

    std::string stream;
    if (band.first_row == 0) {
      auto h = zlib_header(level);
      stream.append(h.data(), 2);
    }
    if (fast_) {
      stream.reserve(stream.size() + band.length / 2 + 1024);
      for (std::size_t at = 0; at < band.length; at += kPart) {
        const std::size_t n = std::min(kPart, band.length - at);
        deflate_part(own + at, n, band.last && at + n == band.length, stream);
      }
    } else {
      deflate_zlib(own, band.length, dict_bytes, band.last, stream);
    }
    band.chunks.clear();
    band.chunks.reserve(stream.size() + 12 * (stream.size() / kChunkLimit + 1));
    for (std::size_t at = 0; at < stream.size(); at += kChunkLimit) {
      append_chunk(band.chunks, "IDAT", std::string_view(stream).substr(at, kChunkLimit));
    }
    band.pixels = {};  // the raw rows are no longer needed while the band waits its turn
  }

 private:
  // Deflates one part with libdeflate into `stream`. Unless it ends the stream, the part must
  // come out as one block with its own codes, whose end is then known: its final bit is cleared
  // and an empty stored block follows, so the next part starts on a byte. A part that does not
  // is halved, and a small one deflated by zlib.
  void deflate_part(const std::uint8_t* data, std::size_t n, bool ends_stream, std::string& stream) {
    part_.resize(libdeflate_deflate_compress_bound(fast_, n));
    const std::size_t size = libdeflate_deflate_compress(fast_, data, n, part_.data(), part_.size());
    if (size > 0 && ends_stream) {
      stream.append(reinterpret_cast<const char*>(part_.data()), size);
      return;
    }
    const std::size_t end = size > 0 ? single_block_end(part_.data(), size) : 0;
    if (end > 0) {
      const std::size_t start = stream.size();
      stream.append(reinterpret_cast<const char*>(part_.data()), size);
      stream[start] = static_cast<char>(stream[start] & ~1);  // not the final block any more
      // The stored block's header: in the zero bits after the block's end when three are left,
      // else in a zero byte of its own.
      if (size * 8 - end < 3) stream.push_back('\0');
      stream.append(kEmptyStoredBlock, sizeof kEmptyStoredBlock);
      return;
    }
    if (n > kLeastPart) {
      const std::size_t half = n / 2;
      deflate_part(data, half, false, stream);
      deflate_part(data + half, n - half, ends_stream, stream);
      return;
    }
    deflate_zlib(data, n, 0, ends_stream, stream);
  }

  // Deflates `length` bytes with zlib into `stream`, with the `dict_bytes` before them (up to a
  // window) as the dictionary; ends on a sync-flush point unless it ends the stream.
  void deflate_zlib(const std::uint8_t* own, std::size_t length, std::size_t dict_bytes, bool ends_stream,
                    std::string& stream) {
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("deflate reset failed");
    if (dict_bytes > 0) {
      const std::size_t n = std::min(dict_bytes, kWindow);
      if (deflateSetDictionary(&z_, own - n, static_cast<uInt>(n)) != Z_OK)
        throw std::runtime_error("deflate dictionary refused");
    }
    z_.next_in = const_cast<Bytef*>(own);
    std::size_t used = stream.size();
    // Room for the whole piece; the loop grows it should zlib's bound ever fall short.
    stream.resize(used + deflateBound(&z_, static_cast<uLong>(length)) + 64);
    std::size_t left = length;
    const int flush_at_end = ends_stream ? Z_FINISH : Z_SYNC_FLUSH;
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
  }

  z_stream z_{};
  libdeflate_compressor* fast_ = nullptr;
  std::vector<std::uint8_t> filtered_, scratch_, zeros_, part_;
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
        if (!deflater) deflater = std::make_unique<png_bands_detail::Deflater>(options.level, options.deflater);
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
      inline_deflater = std::make_unique<png_bands_detail::Deflater>(options.level, options.deflater);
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
  // Rows before a band: the row its first row is filtered against; for zlib also enough filtered
  // bytes for a full window as its dictionary.
  s.history_rows = options.deflater == PngDeflater::libdeflate && options.level > 0
                       ? 1
                       : static_cast<std::uint32_t>((png_bands_detail::kWindow + s.row_bytes) / (s.row_bytes + 1) + 1);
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
