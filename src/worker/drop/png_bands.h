#pragma once
// A PNG encoder that uses several cores: rows are gathered into bands, and each band is filtered
// (the per-row filter picked as libpng's adaptive heuristic picks it) and deflated on a thread of
// its own into one piece of a single zlib stream; the stream's Adler-32 is combined from the
// bands' own. Bands are written in order as they finish, and only a bounded number of them is
// held at once, so memory does not grow with the image.
//
// Two deflaters. zlib: a band's piece starts with the previous rows' last 32 KiB as its
// dictionary and ends on a sync-flush point, so the pieces join into the stream a single encoder
// would make, a few bytes per band larger. libdeflate (faster, whole buffers only, no
// dictionary): a band is deflated in parts of 32 KiB, each one block whose final bit is cleared
// and which is followed by an empty stored block (the bytes a sync flush writes); a part that
// does not come out as one block is deflated by zlib instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovrane::worker {

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  int channels = 3;         // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  int bit_depth = 8;        // 8 or 16 (16-bit samples given big-endian, as PNG stores them)
  std::string icc_profile;  // written as an iCCP chunk when not empty
  // pHYs chunk (pixels per metre) when both are above 0.
  std::uint32_t pixels_per_metre_x = 0, pixels_per_metre_y = 0;
};

enum class PngDeflater { zlib, libdeflate };

struct PngEncodeOptions {
  int level = 1;                                   // compression level (1 to 9; libdeflate takes the same number)
  PngDeflater deflater = PngDeflater::libdeflate;  // zlib keeps a dictionary across bands
  unsigned threads = 1;             // 1: every band on the caller's thread
  std::uint32_t rows_per_band = 0;  // 0: rows of about band_bytes
  std::size_t band_bytes = 256 * 1024;
};

// Receives the file's bytes in order; throws to abort the encode.
using PngSink = std::function<void(std::string_view)>;

// Threads for an encode: the setting (0 or less: one per core), never more than the cores.
unsigned png_encode_threads(long long setting);

class BandedPngWriter {
 public:
  // Writes the signature and the header chunks. Throws std::invalid_argument for a layout PNG
  // cannot hold.
  BandedPngWriter(PngLayout layout, PngEncodeOptions options, PngSink sink);
  ~BandedPngWriter();
  BandedPngWriter(const BandedPngWriter&) = delete;
  BandedPngWriter& operator=(const BandedPngWriter&) = delete;

  // Bytes of one row: width x channels x bit depth / 8.
  std::size_t row_bytes() const;
  // Appends rows in PNG sample order; `stride` is the distance between rows in `rows`.
  void add_rows(const std::uint8_t* rows, std::size_t count, std::size_t stride);
  // Writes what is left and the end chunk. Throws std::logic_error unless every row was given;
  // a band's or the sink's failure is rethrown here or from add_rows.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovrane::worker
