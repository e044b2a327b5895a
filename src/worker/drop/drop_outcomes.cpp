/*
 * Turns the providers' answers for a drop into one JSON entry, merges it into the outcomes file
 * and answers questions from that file's object. record_drop_outcome and note_copy_saved read the
 * whole object, change it and write it back under the same file lock; read_drop_outcomes takes no
 * lock. The two queries work on an object the caller has loaded. A recorded fallback_copy makes
 * needs_copy_regenerated true for a product until note_copy_saved adds its id to copy_saved.
 */
#include "worker/drop/drop_outcomes.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <vector>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/tovrane_utils.h"
#include "worker/shopify/pending_sync.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kKeptDrops = 50;
std::mutex g_outcomes_mu;

// The fixed-width UTC form makes text order equal time order, which the pruning in
// record_drop_outcome relies on when it sorts by this string.
std::string utc_now_iso() {
  std::time_t t = static_cast<std::time_t>(shared::epoch_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The worker and the control panel both change the file: each change holds this lock.
fs::path outcomes_lock(const fs::path& file) { return shared::account_lock_path(file.parent_path(), "drop_outcomes"); }

// The drop title a product's title belongs to: the part before " | ".
std::string drop_title_of(const std::string& product_title) {
  // Without a bar, find gives npos and substr takes the whole title; "Harbour Blue | Poster" gives
  // "Harbour Blue".
  const auto bar = product_title.find(" | ");
  std::string t = product_title.substr(0, bar);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

bool saved_for(const json& entry, const std::string& product_id) {
  const auto it = entry.find("copy_saved");
  return it != entry.end() && it->is_array() && std::find(it->begin(), it->end(), json(product_id)) != it->end();
}

bool fallback_drop_of(const json& entry, const std::string& drop_title) {
  // Comparing as JSON makes a field of another type a mismatch instead of an exception. An empty
  // drop title is refused because it would match an entry without a title.
  return entry.is_object() && entry.value("fallback_copy", json(false)) == json(true) && !drop_title.empty() &&
         entry.value("title", json("")) == json(drop_title);
}

// The entries of `all` from the `from`th of `by_age` (oldest first) on.
json kept_newest(const json& all, const std::vector<std::pair<std::string, std::string>>& by_age, size_t from) {
  json kept = json::object();
  for (size_t i = from; i < by_age.size(); ++i) kept[by_age[i].second] = all.at(by_age[i].second);
  return kept;
}

}  // namespace

json ProviderOutcome::to_json() const {
  json j = {{"state", state}};
  if (count > 0 || state == "created") j["count"] = count;
  if (!reason.empty()) j["reason"] = reason;
  if (unsettled) j["unsettled"] = true;
  for (const auto& [name, t] : templates) {
    json e = {{"state", t.state}};
    if (!t.reason.empty()) e["reason"] = t.reason;
    // The file's "retried" is can_pass in memory, written for failed templates only; from() maps
    // it back.
    if (t.state == "failed") e["retried"] = t.can_pass;
    if (t.unsettled) e["unsettled"] = true;
    j["templates"][name] = e;
  }
  return j;
}

std::vector<std::string> ProviderOutcome::failed_templates(bool only_passing) const {
  std::vector<std::string> out;
  for (const auto& [name, t] : templates)
    if (t.state == "failed" && (!only_passing || t.can_pass)) out.push_back(name);
  return out;
}

// Missing keys take their defaults, but value() throws when a key is present with another type.
// The provider's own can_pass is not in the file, so it comes back false.
ProviderOutcome ProviderOutcome::from(const json& j) {
  ProviderOutcome o;
  if (!j.is_object()) return o;
  o.state = j.value("state", "");
  o.count = j.value("count", 0LL);
  o.reason = j.value("reason", "");
  o.unsettled = j.value("unsettled", false);
  if (j.contains("templates") && j["templates"].is_object())
    for (const auto& [name, t] : j["templates"].items())
      if (t.is_object())
        o.templates[name] = {t.value("state", ""), t.value("reason", ""), t.value("retried", false),
                             t.value("unsettled", false)};
  return o;
}

std::string provider_label(const std::string& key) {
  if (key == "gelato") return "Gelato";
  if (key == "printful") return "Printful";
  if (key == "printify") return "Printify";
  return key;
}

fs::path drop_outcomes_file() { return pending_sync_file().parent_path() / "drop_outcomes.json"; }

json read_drop_outcomes() {
  auto j = shared::read_json_state(drop_outcomes_file(), json::object());
  return j.is_object() ? j : json::object();
}

bool any_drop_made_a_product(const json& outcomes) {
  if (!outcomes.is_object()) return false;
  for (const auto& entry : outcomes) {
    if (!entry.is_object()) continue;
    // A dry run asks no vendor for anything, whatever counts an older entry of one carries.
    if (entry.value("result", json()) == json("dry_run")) continue;
    const auto made = entry.find("made");
    // A "made" field settles the entry alone: 0 made with a "partial" result does not count, and
    // the older rule below is not consulted.
    if (made != entry.end()) {
      if (made->is_number() && made->get<double>() >= 1) return true;
      continue;
    }
    const auto result = entry.find("result");
    if (result != entry.end() && (*result == "complete" || *result == "partial")) return true;
  }
  return false;
}

void record_drop_outcome(const std::string& drop_id, const std::string& stem, const std::string& title,
                         const std::string& result, const ProviderOutcomes& providers, bool fallback_copy,
                         long long expected) {
  std::lock_guard lock(g_outcomes_mu);
  // Held from the read to the write, so that a copy_saved id noted by the other process in between
  // is not overwritten.
  shared::FileLock file_lock(outcomes_lock(drop_outcomes_file()));
  json all = read_drop_outcomes();
  json list = json::object();
  long long made = 0;
  for (const auto& [key, o] : providers) {
    list[key] = o.to_json();
    made += o.count;
  }
  json copy_saved, expected_before;
  if (all.contains(drop_id) && all[drop_id].is_object()) {
    copy_saved = all[drop_id].value("copy_saved", json());
    expected_before = all[drop_id].value("expected", json());
  }
  json entry = {{"stem", stem}, {"title", title}, {"result", result}, {"at", utc_now_iso()}, {"made", made}};
  // The stored number is at least as high as made: 2 expected with 3 made stores 3. A negative
  // value falls back to the earlier entry's number, and without one the key is left out.
  if (expected >= 0)
    entry["expected"] = std::max(expected, made);
  else if (expected_before.is_number_integer())
    entry["expected"] = std::max(expected_before.get<long long>(), made);
  entry["providers"] = list;
  if (fallback_copy) {
    entry["fallback_copy"] = true;
    // A retry of the drop keeps what the artist already rewrote.
    if (copy_saved.is_array()) entry["copy_saved"] = copy_saved;
  }
  all[drop_id] = std::move(entry);
  if (all.size() > kKeptDrops) {
    std::vector<std::pair<std::string, std::string>> by_age;
    // An entry without a time sorts as the oldest, and equal times fall back to the order of the
    // ids.
    for (const auto& [k, v] : all.items()) by_age.emplace_back(v.is_object() ? v.value("at", "") : "", k);
    std::sort(by_age.begin(), by_age.end());
    // With 53 entries the first 3 are up for removal; the search below runs from index 2 down to
    // 0, so it meets the newest first. Keeping one leaves 51 entries in the file.
    const size_t pruned = by_age.size() - kKeptDrops;
    // The account's standing rests on a drop that made a product (any_drop_made_a_product): when
    // none of the newest drops did, the newest pruned one that did stays, so that a run of failed
    // drops never takes away what the account earned.
    std::string standing;
    if (!any_drop_made_a_product(kept_newest(all, by_age, pruned)))
      for (size_t i = pruned; i-- > 0;)
        if (any_drop_made_a_product(json{{by_age[i].second, all[by_age[i].second]}})) {
          standing = by_age[i].second;
          break;
        }
    for (size_t i = 0; i < pruned; ++i)
      if (by_age[i].second != standing) all.erase(by_age[i].second);
  }
  shared::write_json_atomic(drop_outcomes_file(), all);
}

bool needs_copy_regenerated(const json& outcomes, const std::string& product_title, const std::string& product_id) {
  if (!outcomes.is_object()) return false;
  const auto drop_title = drop_title_of(product_title);
  for (const auto& [stem, entry] : outcomes.items())
    if (fallback_drop_of(entry, drop_title) && !saved_for(entry, product_id)) return true;
  return false;
}

// True also covers the case where no drop matched or the id was already there, and nothing is
// written then; an exception from locking, reading or writing becomes false.
bool note_copy_saved(const fs::path& outcomes_file, const std::string& product_title, const std::string& product_id) {
  try {
    shared::FileLock file_lock(outcomes_lock(outcomes_file));
    json all = shared::read_json_state(outcomes_file, json::object());
    if (!all.is_object()) return false;
    const auto drop_title = drop_title_of(product_title);
    bool changed = false;
    for (auto& [stem, entry] : all.items()) {
      if (!fallback_drop_of(entry, drop_title) || saved_for(entry, product_id)) continue;
      // operator[] adds null for a missing key; that, or a value that is not a list, is replaced
      // by an empty list before the id goes in.
      if (!entry["copy_saved"].is_array()) entry["copy_saved"] = json::array();
      entry["copy_saved"].push_back(product_id);
      changed = true;
    }
    if (changed) shared::write_json_atomic(outcomes_file, all);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tovrane::worker
