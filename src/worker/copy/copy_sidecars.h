#pragma once
// Copy sidecars and copy sheets: the artist's per-artwork copy, tag and thumbnail overrides.
//
//   - a JSON sidecar "<stem>.json" next to the artwork (left in the incoming folder);
//   - copy sheets: .csv / .xlsx files in the incoming folder with the columns filename, title,
//     description, seo_title, seo_description, alt_text, product_tags.
// At the start of every drop: load_sidecar_data, then resolve_thumbnail_settings and
// resolve_copy_overrides with its result; the overrides go to generate_metadata.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/settings_view.h"
#include "worker/copy/engine.h"

namespace tovrane::worker {

// The sheet columns read (_COPY_SIDECAR_BATCH_COLUMNS).
const std::vector<std::string>& copy_sidecar_batch_columns();
// The keys of a JSON sidecar that have an effect.
const std::vector<std::string>& sidecar_recognised_keys();

// null gives the default; a boolean itself; anything else is false when its text, trimmed and
// lower-cased, is "", "0", "no", "off" or "false", else true.
bool parse_bool(const nlohmann::json& value, bool default_value = true);

// Rows of a copy sheet: maps from column name (trimmed, lower-cased) to cell text, for the
// columns read (copy_sidecar_batch_columns) that the sheet has; its other columns are not
// kept. A file of another extension gives no rows. Throws when the file cannot be read or
// parsed, and when its rows would take more memory than a sheet of its size may
// (shared::xlsx::memory_budget): the sheet is refused, never read in part.
using SheetRow = std::map<std::string, std::string>;
std::vector<SheetRow> read_copy_sidecar_sheet(const fs::path& sheet);

// Look-up map of all sheets of a folder: lower-cased file name, and lower-cased stem when not
// yet taken, to the row's six copy values (trimmed).
using SheetLookup = std::map<std::string, SheetRow>;
SheetLookup load_batch_copy_sidecar(const fs::path& incoming_dir);
SheetLookup load_batch_copy_sidecar();  // the worker's incoming folder

struct SidecarFolders {
  fs::path incoming;    // where sidecars and sheets are left
  fs::path processing;  // where the loop stages a pair
};
// The drop's sidecar data: the JSON sidecar's keys, completed field by field from a matching
// sheet row. Never throws.
nlohmann::json load_sidecar_data(const fs::path& master, const fs::path& preview, const SidecarFolders& dirs);
nlohmann::json load_sidecar_data(const fs::path& master, const fs::path& preview);  // the worker's folders

nlohmann::json default_thumbnail_settings(const shared::SettingsView& settings = engine_settings());
nlohmann::json resolve_thumbnail_settings(const nlohmann::json& sidecar,
                                          const shared::SettingsView& settings = engine_settings());
nlohmann::json default_copy_settings(const shared::SettingsView& settings = engine_settings());
nlohmann::json resolve_copy_overrides(const nlohmann::json& sidecar,
                                      const shared::SettingsView& settings = engine_settings());

}  // namespace tovrane::worker
