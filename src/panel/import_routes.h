#pragma once
// The catalogue import API under /api/import: upload a CSV export or a ZIP of images, poll
// the import session, page through its drafts, confirm (hand-off files into the incoming
// folder) or discard. Each account's sessions live in its own tree.
#include <cstddef>
#include <string>
#include <utility>

#include "web/settings_store.h"
#include "batch/catalog_importer.h"

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

void register_import_routes(web::Router& router);

// The import tree of this scope: the imports folder and the incoming folder.
batch::ImportRoots import_roots(const web::AccountScope& scope);

// The preview's page and page size as query texts give them: page at least 1 and at most
// kMaxPreviewPage, per_page 1 to 200; a value that is no integer gives page 1 of 50, and an
// integer beyond the 64-bit range counts as the nearest bound.
inline constexpr long long kMaxPreviewPage = 1'000'000;
struct PreviewPaging {
  long long page = 1, per_page = 50;
};
PreviewPaging preview_paging(const std::string& page, const std::string& per_page);
// The positions [begin, end) of a page among `count` products; past the end both are `count`.
std::pair<std::size_t, std::size_t> preview_window(const PreviewPaging& paging, std::size_t count);

}  // namespace tovrane::panel
