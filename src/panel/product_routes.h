#pragma once
// The products page's routes: the newest Shopify products with inline copy edits and
// regenerated copy, the catalogue workbook's rows as a fallback, thumbnails of archived
// masters, and the blank copy sheets (CSV and XLSX).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
struct AccountScope;
}  // namespace tovrane::web

namespace tovrane::panel {

// Columns of a copy sheet, in order.
const std::vector<std::string>& copy_sidecar_columns();

// The newest rows of a catalogue workbook, newest first, after skipping `offset` rows and at most
// `limit`: one object per data row keyed by the workbook's columns (its header texts lower-cased
// with spaces as "_"; an empty cell is null), plus `thumb_url`. Read from the workbook's index
// (made once from a workbook that has none). Any failure gives an empty list.
nlohmann::json get_recent_products(const std::filesystem::path& workbook, std::size_t limit = 20,
                                   std::size_t offset = 0);

// The catalogue workbook of the scope (the shared one on the desktop, the account's own hosted).
std::filesystem::path scoped_product_log(const web::AccountScope& scope);

// JPEG bytes (fits 240 x 240, quality 82) of the archived master named like `filename`, or
// nothing. Made once per file version and kept in the scope's thumbnail cache.
std::optional<std::string> _make_thumb(const web::AccountScope& scope, const std::string& filename);
// The fixed 1 x 1 PNG served when no thumbnail can be made.
const std::string& placeholder_png();

// The display title of regenerated copy: colour word, shape word and title word; longer than
// 60 characters, the colour word is shortened (and the whole title never exceeds 60).
std::string regenerated_title(const std::string& colour_word, const std::string& shape_word,
                              const std::string& title_word);

// The archived image a product's copy is regenerated from, among the files of `archive_dir`
// ending in .png .jpg .jpeg .tif .tiff (in that order, then by name):
// - by the product's "src:<stem>" tags (`src_stems`, the part after "src:"): the files whose
//   stem, without the "__<time>" the archive adds to a second file of the same name,
//   slugifies to one of them; `drop_archived` (the file the product's drop archived, when the
//   catalogue knows it) picks the files of its stem;
// - for a product without such a tag, the files whose lower-cased stem is contained in the
//   title or contains it.
// The files of one drop share their stem: when the matching files are of one stem, the first is
// taken; when they are of several, nothing names the product's own and `ambiguous` lists one
// file of each (with an empty path). Nothing else: a product is never given copy written from
// another artwork. `matched` names what found it: "tag", "title" or "drop".
struct SourceImage {
  std::filesystem::path path;
  std::string matched;
  std::vector<std::string> ambiguous;
};
std::optional<SourceImage> find_source_image(const std::filesystem::path& archive_dir, const std::string& title,
                                             const std::vector<std::string>& src_stems = {},
                                             const std::string& drop_archived = "");
// The archived file a drop made its products from, named exactly (a plain file name inside
// `archive_dir`); nothing when it is not there. `matched` is "drop".
std::optional<SourceImage> archived_source_image(const std::filesystem::path& archive_dir,
                                                 const std::string& archived_name);

// The copy sheets.
std::string copy_sidecar_template_csv();
// Empty when the workbook could not be written.
std::string copy_sidecar_template_xlsx();

// /api/products, /api/products/shopify, /api/products/update, /api/products/regenerate,
// /api/thumbnail/<filename>, /api/copy-sidecar/template.csv and template.xlsx.
void register_product_routes(web::Router& router);

}  // namespace tovrane::panel
