#pragma once
// The batch runs and the folder catalogue in the control panel: the batch engine's routes
// under /api/batch/processor/ and the catalogue routes under /api/catalog/. Every artwork
// drops in a child of this program started like the drop worker, with the account's own
// worker environment, so a run never shares settings or secrets with the web process or
// with another account.
#include <filesystem>
#include <optional>
#include <string>

#include "web/settings_store.h"
#include "batch/batch_processor.h"

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

void register_batch_routes(web::Router& router);
void register_catalog_routes(web::Router& router);

// The batch engine's state file of this scope.
std::filesystem::path batch_state_path(const web::AccountScope& scope);

// Why a folder may not be used by this scope's runs: nullopt when it may; else the status and
// message (400 for a folder that does not exist, 403 for one outside the scope's own tree,
// links followed). The desktop's tree is the data directory; an account's is its own folders.
struct FolderRefusal {
  int status;
  std::string error;
};
std::optional<FolderRefusal> check_run_folder(const web::AccountScope& scope, const std::string& folder);

// Runs one artwork (master, preview) as a catalogue run of a child process for the scope:
// the pair is moved into a staging folder of the scope, the child drops it and waits for its
// provider threads; files a failed drop left in place are moved back. Throws with the child's
// last error line when the drop failed.
batch::ProcessCounts run_artwork_in_child(const web::AccountScope& scope, const std::string& tif_path,
                                          const std::string& meta_path);

// The child's command line: this program with --worker --catalog <folder> (tests may replace
// the program).
void set_drop_child_program(std::optional<std::string> program);

}  // namespace tovrane::panel
