#pragma once
// Partner images: the shrunk PNG copy a single-file drop runs on as its preview. Each one the
// system makes carries a PNG text chunk that names it as generated, so that no scan of a folder
// takes it for an artwork of its own; scans remove the ones they meet.
#include <filesystem>
#include <string>
#include <vector>

namespace tovrane::worker {

// Keyword of the text chunk that marks a generated partner.
inline constexpr char kPartnerMarkKeyword[] = "Tovrane-Partner";

// The partner of an image as marked PNG bytes: at most 2000 x 2000 (never enlarged, Lanczos),
// 8-bit RGB. Throws when the image cannot be read.
std::string partner_png_bytes(const std::filesystem::path& source);

// PNG bytes with the mark chunk placed right after the header chunk. Throws on bytes that
// are not a PNG.
std::string mark_png_as_partner(const std::string& png, const std::string& source_name);

// True when the file is a PNG that carries the mark (reads only the first bytes).
bool has_partner_mark(const std::filesystem::path& file);

// A partner left beside an artwork by an earlier version of the system, which did not mark
// them: "<stem>__src<ext>" beside "<stem><ext>", PNG content, whose pixels are exactly those
// of the partner made from that file now. Anything less is not proof, and the file stays.
bool is_unmarked_partner(const std::filesystem::path& file);

// Removes the generated partners among the entries of a folder (marked ones, and unmarked ones
// proven as above) and returns the other names, in their order. A partner that cannot be
// removed is still left out.
std::vector<std::string> without_generated_partners(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names);

// The working folder where a drop given one file as master and preview makes its partner:
// never the folder of the artist's file.
std::filesystem::path partner_work_dir();

}  // namespace tovrane::worker
