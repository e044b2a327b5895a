#pragma once
// Possible duplicates a drop's look-up left at a vendor or in Shopify for the artist to settle by
// hand: an extra product the drop made but could not remove, several products of one name none of
// which the vendor marks as the drop's (Printful's sync products carry no tags), several custom
// collections of the drop's title holding its product. Each is kept in possible_duplicates.json
// beside the worker's other state files, and the control panel lists them in Needs Attention
// until the artist dismisses them:
//   {"notices": [{"key", "vendor", "kind", "name", "what", "ids", "kept", "unremoved", "drop",
//                 "stem", "at", "message"}, ...],
//    "dismissed": ["<key>", ...]}
// "key" names the vendor, what and the ids found: the same duplicate is recorded once, and one
// the artist dismissed is not recorded again. The newest kNoticesKept notices are kept. The worker
// adds notices, the control panel dismisses them; every change holds a lock shared by the two.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "providers/provider_module.h"

namespace tovrane::worker {

inline constexpr std::size_t kNoticesKept = 50;

std::filesystem::path possible_duplicates_file(const std::filesystem::path& state_dir);

// The notice of a duplicate as it is kept, "at" the given time (epoch seconds), under the
// calling thread's drop: its key and the artist's words ("message") included.
nlohmann::json duplicate_notice(const providers::DuplicateLeft& left, double at);

// Worker side: keeps the notice of a duplicate in the state folder of the current scope, unless
// the same one is kept or was dismissed. Throws when the file cannot be written.
void note_possible_duplicate(const providers::DuplicateLeft& left);

// Makes the print providers' look-ups keep their duplicates here (providers::set_duplicate_shown).
void show_possible_duplicates();

// Control panel side: the notices of a state folder, oldest first (an empty array when there
// are none). Throws std::runtime_error when the file exists but cannot be read.
nlohmann::json read_possible_duplicates(const std::filesystem::path& state_dir);
// Control panel side (Dismiss): the notice of this key goes, and is not recorded again. False
// when no notice has that key. Throws std::runtime_error when the file cannot be read (it is then
// left as it is) or written.
bool dismiss_possible_duplicate(const std::filesystem::path& state_dir, const std::string& key);

}  // namespace tovrane::worker
