#pragma once
// Which drop a store product came from, and which archived file that drop made it from.
//
// Every product of a drop carries the tag "drop:<drop id>" (set at creation where the provider
// passes tags on, and by the pending Shopify sync when it completes the product), and the
// drops bound for the store are listed in drop_sources.json in the worker's state folder:
//   {"3f9a0c21d4e8": {"archived": "sunset__20261214_081502.tif", "source": "sunset.tif",
//                     "title": "Harbour Blue", "at": 1765700102.5}}
// so the control panel can find the very file a product was made from, even when several
// archived files share a name (the archive keeps every one).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::worker {

// Drop ids as drops are given them: 12 lower-case hexadecimal digits. Only those are put in a
// tag (an older record's stand-in id, its artwork's stem, names no single drop).
bool is_drop_id(const std::string& id);
// "drop:<id>", or "" for anything that is not a drop id.
std::string drop_tag(const std::string& drop_id);
// The drop ids a product's tags name (lower-cased, trimmed, in tag order, without repeats).
std::vector<std::string> drop_ids_of_tags(const std::vector<std::string>& tags);

std::filesystem::path drop_sources_file(const std::filesystem::path& state_dir);
// Notes the archived master (its file name) of a drop; a later note of the same drop replaces
// it. Serialised across processes; throws when the file cannot be written.
void note_drop_source(const std::filesystem::path& state_dir, const std::string& drop_id,
                      const std::string& archived_name, const std::string& source_filename, const std::string& title);
// The entry of a drop ({archived, source, title, at}); nothing when the drop is not listed.
std::optional<nlohmann::json> find_drop_source(const std::filesystem::path& state_dir, const std::string& drop_id);

}  // namespace tovrane::worker
