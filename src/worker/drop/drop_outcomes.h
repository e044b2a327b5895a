#pragma once
// What each print provider made of a drop, for the control panel: drop_outcomes.json beside
// failed_drops.json, an object keyed by the drop id (the newest drops only), naming the stem:
//   {"3f9a0c21d4e8": {"stem": "dusk", "title": "Harbour Blue", "result": "partial",
//             "at": "2026-12-14T08:15:02Z", "made": 3, "expected": 4,
//             "providers": {"gelato": {"state": "created", "count": 2},
//                           "printful": {"state": "failed", "reason": "Poster: Printful 500 ..."},
//                           "printify": {"state": "skipped", "reason": "not configured"}}}}
// Gelato's entry also names each template it was asked for:
//   "templates": {"Fine Art Poster": {"state": "created"},
//                 "Framed Canvas": {"state": "failed", "reason": "Gelato 500: ...", "retried": true}}
// (`retried`: the failure may pass and the template is tried again alone; a refusal is not).
// `result`: "complete" (every provider asked made its products), "partial" (products exist, a
// provider or a template made none) or "failed" (no product exists; the drop waits in
// failed_drops.json); "dry_run" for a drop of a dry run, which makes nothing. `made` counts the
// products that exist, `expected` those the drop asked for. Entries written before drops had
// ids are keyed by the stem and carry no "stem", "made" or "expected".
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::worker {

struct TemplateOutcome {
  std::string state;  // "created", "failed"
  std::string reason;
  bool can_pass = false;
  // Failed as a create whose fate is unknown: it may exist at the vendor, so it is looked up
  // before it is made again ("unsettled": true in the file).
  bool unsettled = false;
};

struct ProviderOutcome {
  std::string state;  // "created", "failed", "skipped"
  long long count = 0;
  std::string reason;
  bool can_pass = false;   // a failure that may pass by itself (not kept in the file)
  bool unsettled = false;  // failed as a create whose fate is unknown ("unsettled": true in the file)
  std::map<std::string, TemplateOutcome> templates{};  // by template name (Gelato)
  nlohmann::json registered_file{};  // the print file registered at the vendor {"id", "url"} (not kept in the file)
  // The templates that made no product, and of those the ones whose failure may pass.
  std::vector<std::string> failed_templates(bool only_passing = false) const;
  nlohmann::json to_json() const;
  static ProviderOutcome from(const nlohmann::json& j);
};
using ProviderOutcomes = std::map<std::string, ProviderOutcome>;  // "gelato", "printful", "printify"

// The label an artist reads for a provider key ("Printful" for "printful").
std::string provider_label(const std::string& key);

std::filesystem::path drop_outcomes_file();
// Records (replaces) a drop's outcome under its id; the oldest entries beyond the newest 50 are
// dropped, except, when none of those 50 made a product, the newest older one that did (the
// account's standing rests on it). `expected` below 0 keeps the count the drop's entry already names. A drop
// whose products went out with the fallback copy (every language model failed) carries
// "fallback_copy": true, so the artist can still see it needs its copy regenerated once its
// listings are complete.
void record_drop_outcome(const std::string& drop_id, const std::string& stem, const std::string& title,
                         const std::string& result, const ProviderOutcomes& providers, bool fallback_copy = false,
                         long long expected = -1);
// The whole file (an empty object when missing or unreadable).
nlohmann::json read_drop_outcomes();
// Does any drop of these outcomes (the file's object) have a product? An entry counts by its
// "made", or, written before drops had counts, by a "complete" or "partial" result. A drop
// that failed (its master archived and put back), a dry run and an unknown shape do not.
bool any_drop_made_a_product(const nlohmann::json& outcomes);

// Fallback copy, product by product. A drop's products are titled "<drop title>" or
// "<drop title> | <kind>". A product of a drop with "fallback_copy" still needs its copy unless
// the artist has since saved new copy for it (its id in the drop's "copy_saved").
bool needs_copy_regenerated(const nlohmann::json& outcomes, const std::string& product_title,
                            const std::string& product_id);
// Notes that the artist saved new copy for a product (of the drops file at `outcomes_file`, kept
// by the worker of that data directory); false when the file could not be changed.
bool note_copy_saved(const std::filesystem::path& outcomes_file, const std::string& product_title,
                     const std::string& product_id);

}  // namespace tovrane::worker
