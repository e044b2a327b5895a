/*
 * Turns loosely typed thumbnail settings into a complete map. normalize_thumbnail_settings starts
 * each value from its default and replaces it when the input holds something usable, so bad input
 * falls back instead of raising an error.
 */
#include "worker/drop/thumbnail_utils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "shared/text_util.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {
namespace {

using shared::text::lower;

bool text_is_false(const std::string& text) {
  std::string t = lower(trim(text));
  return t.empty() || t == "0" || t == "no" || t == "off" || t == "false";
}

// A whole number as Python's int() reads it from a number or a text; nullopt otherwise.
std::optional<long long> json_whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  // A boolean becomes 1 or 0, neither of which is a listed size, so it ends up as the default.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return shared::parse_int(trim(v.get<std::string>()));
  return std::nullopt;
}

}  // namespace

nlohmann::json normalize_thumbnail_settings(const nlohmann::json& settings) {
  const nlohmann::json empty = nlohmann::json::object();
  // s refers to the input or to the empty object without a copy, so empty has to be a named
  // variable that outlives it. Since s is const, a key must be checked with contains before it is
  // read with [].
  const nlohmann::json& s = settings.is_object() ? settings : empty;

  bool enabled = true;
  if (s.contains("enabled")) {
    const auto& v = s["enabled"];
    enabled = v.is_string() ? !text_is_false(v.get<std::string>()) : json_truthy(v);
  }

  int size = 1024;
  if (s.contains("size") && !s["size"].is_null() &&
      !(s["size"].is_string() && trim(s["size"].get<std::string>()).empty())) {
    auto n = json_whole_number(s["size"]);
    // The size must match exactly and is not moved to the nearest one: 800 gives 1024, while 768.9
    // is first truncated to 768 and accepted.
    if (n && std::find(VALID_THUMBNAIL_SIZES.begin(), VALID_THUMBNAIL_SIZES.end(), *n) != VALID_THUMBNAIL_SIZES.end()) {
      size = static_cast<int>(*n);
    }
  }

  std::string crop = "center";
  if (s.contains("crop_mode") && !s["crop_mode"].is_null()) {
    std::string c = lower(trim(json_text(s["crop_mode"])));
    for (const char* mode : VALID_CROP_MODES) {
      if (c == mode) crop = mode;
    }
  }

  nlohmann::json out = nlohmann::json::object();
  out["enabled"] = enabled;
  out["size"] = size;
  out["crop_mode"] = crop;
  return out;
}

}  // namespace tovrane::worker
