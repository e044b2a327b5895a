#pragma once
// The catalogue import API under /api/import: upload a CSV export or a ZIP of images, poll
// the import session, page through its drafts, confirm (hand-off files into the incoming
// folder) or discard. Each account's sessions live in its own tree.
#include "app/settings_store.h"
#include "batch/catalog_importer.h"

namespace tovrane::app {

class Router;

void register_import_routes(Router& router);

// The import tree of this scope: the imports folder and the incoming folder.
batch::ImportRoots import_roots(const AccountScope& scope);

}  // namespace tovrane::app
