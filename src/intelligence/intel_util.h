#pragma once
// Small helpers shared by the intelligence modules: UTC times in the profile's ISO-8601
// form, tolerant reads of JSON values that came from files or outside records, and
// rounding to a number of decimal places with ties to even.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/text_util.h"

namespace tovrane::intelligence {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The current time of shared::clock() as "2026-12-14T08:15:02.123456+00:00".
std::string utc_now_iso();
std::string utc_iso(std::chrono::system_clock::time_point t);

// An ISO-8601 date and time with a UTC offset ("Z", "+02:00" or "+0200"); nothing when the
// text does not parse or carries no offset.
std::optional<std::chrono::system_clock::time_point> parse_iso_with_offset(const std::string& text);

// The value rounded to `places` decimals, the nearest decimal with ties to even.
double round_places(double value, int places);

// The text at key, or the fallback when the key is missing or not a text.
std::string text_at(const ojson& obj, const char* key, const std::string& fallback = "");
// The texts of the list at key (entries that are not texts are skipped); empty when the
// key is missing or not a list.
std::vector<std::string> texts_at(const ojson& obj, const char* key);
std::vector<std::string> texts_of(const ojson& list);
// Upper case for the first letter of every run of ASCII letters, lower case for the rest
// ("3d render" -> "3D Render", "mid-century" -> "Mid-Century").
std::string title_case_runs(const std::string& s);
// [{<name>: value, "count": n}] of the `top` most frequent values, equal counts in
// first-seen order.
ojson count_top(const std::vector<std::string>& values, const char* name, size_t top);
// A finite number (or numeric text) at key, else the fallback.
double number_at(const ojson& obj, const char* key, double fallback);
// The JSON number at key; nothing when the key is missing or holds no number.
std::optional<double> json_number_at(const ojson& obj, const char* key);
// The number, or null.
ojson number_or_null(std::optional<double> v);
// A payload cache file (an object with a numeric `cached_at`), its key order kept; null
// when it is missing, unreadable, not JSON or has no such stamp.
ojson read_cached_payload(const std::filesystem::path& file);
// True when the list at key holds the text.
bool list_has(const ojson& obj, const char* key, const std::string& value);

using shared::text::join;

// A state file of ours, parsed with its key order kept. Nothing when it does not exist;
// a file that does not parse is moved aside (shared::read_json_state) and gives nothing,
// with `why` saying so. Throws std::runtime_error when it exists but cannot be read, so a
// caller never replaces a file it could not see.
std::optional<ojson> read_ordered_state(const std::filesystem::path& path, std::string* why = nullptr);

}  // namespace tovrane::intelligence
