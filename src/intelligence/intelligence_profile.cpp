/*
 * Holds one artist profile as a JSON object in memory, filled from its file on first use and
 * written back only by save(). The accessors and setters reach it through data(), and section()
 * and list() replace a member of the wrong type on the way, so an edited file does not break later
 * calls. The setters, feedback and suppression methods change memory only; the caller must call
 * save() to keep what they did.
 */
#include "intelligence/intelligence_profile.h"

#include <algorithm>
#include <system_error>

#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

namespace fs = std::filesystem;

namespace {

auto profile_log() { return shared::get_logger("tovrane.intelligence.profile"); }

// Anything in stored that is not an object on both sides wins outright, null and lists included. A
// stored discovery with only ratio 0.5 keeps the default enabled and seen_signal_ids. Keys unknown
// to the defaults are kept and go at the end.
void merge_into(ojson& base, const ojson& stored) {
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto at = base.find(it.key());
    if (at != base.end() && at->is_object() && it->is_object()) {
      merge_into(*at, *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

bool contains_text(const ojson& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get_ref<const std::string&>() == value) return true;
  return false;
}

}  // namespace

ojson default_profile() {
  ojson artist = {{"art_types", ojson::array()}, {"subjects", ojson::array()}, {"products", ojson::array()},
                  {"markets", ojson::array()},   {"styles", ojson::array()},   {"interests", ojson::array()},
                  {"update_cadence", "weekly"}};
  ojson discovery = {{"enabled", true}, {"ratio", 0.2}, {"seen_signal_ids", ojson::array()}};
  return ojson{{"schema_version", PROFILE_SCHEMA_VERSION},
               {"created_at", nullptr},
               {"updated_at", nullptr},
               {"onboarding_complete", false},
               {"artist", artist},
               {"category_enabled", ojson::object()},
               {"source_enabled", ojson::object()},
               {"signal_weights", ojson::object()},
               {"feedback_log", ojson::array()},
               {"discovery", discovery},
               {"suppressed_categories", ojson::array()},
               {"suppressed_sources", ojson::array()}};
}

ojson migrate_profile(const ojson& stored) {
  ojson out = default_profile();
  merge_into(out, stored);
  // Set after the merge, which has just copied the stored version over the default one.
  out["schema_version"] = PROFILE_SCHEMA_VERSION;
  return out;
}

IntelligenceProfile::IntelligenceProfile(fs::path app_dir, const web::AccountScope& scope)
    : path_(scope.state_file(fs::absolute(app_dir) / PROFILE_FILE_NAME)) {}

ojson& IntelligenceProfile::data() {
  if (!loaded_) load();
  return data_;
}

void IntelligenceProfile::load() {
  std::string why;
  try {
    auto stored = read_ordered_state(path_, &why);
    if (stored && stored->is_object()) {
      data_ = migrate_profile(*stored);
      loaded_ = true;
      profile_log()->debug("Intelligence profile loaded from {}", path_.string());
      return;
    }
    if (stored) why = "top level is not an object";
  } catch (const std::exception& e) {
    why = e.what();
  }
  // why stays empty when there is simply no file, so a first run takes the defaults without a
  // warning.
  if (!why.empty()) profile_log()->warn("Could not load intelligence profile ({}); using defaults", why);
  data_ = default_profile();
  data_["created_at"] = utc_now_iso();
  // Set on this path too, or each data() call would read the file again and throw away changes
  // held in memory.
  loaded_ = true;
}

void IntelligenceProfile::save() {
  auto& d = data();
  auto now = utc_now_iso();
  d["updated_at"] = now;
  // A stored profile may carry a null created_at, as the defaults do; the first save then fills it
  // with the same time as updated_at.
  if (!d.contains("created_at") || d["created_at"].is_null()) d["created_at"] = now;
  // The last argument of dump escapes non-ASCII text. dump throws on text that is not valid UTF-8,
  // and does so before the file is touched.
  shared::write_text_atomic(path_, d.dump(2, ' ', true));
  profile_log()->debug("Intelligence profile saved");
}

// operator[] adds a missing key as null, which is then made an object. ordered_json keeps its
// members in a vector, so the returned reference is good only until another key is added to the
// profile.
ojson& IntelligenceProfile::section(const char* key) {
  auto& v = data()[key];
  if (!v.is_object()) v = ojson::object();
  return v;
}

ojson& IntelligenceProfile::list(const char* key) {
  auto& v = data()[key];
  if (!v.is_array()) v = ojson::array();
  return v;
}

// Takes more than a boolean: a non-zero number or a non-empty text, list or object also counts as
// complete.
bool IntelligenceProfile::onboarding_complete() {
  const auto& v = data()["onboarding_complete"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null() && !v.empty();
}

std::string IntelligenceProfile::update_cadence() { return text_at(section("artist"), "update_cadence", "weekly"); }

// Only a stored false switches a category off; a missing or non-boolean entry counts as on, so new
// categories start enabled.
bool IntelligenceProfile::is_category_enabled(const std::string& category) {
  const auto& m = section("category_enabled");
  auto it = m.find(category);
  return it == m.end() || !it->is_boolean() || it->get<bool>();
}

bool IntelligenceProfile::is_source_enabled(const std::string& source) {
  const auto& m = section("source_enabled");
  auto it = m.find(source);
  return it == m.end() || !it->is_boolean() || it->get<bool>();
}

double IntelligenceProfile::get_signal_weight(const std::string& key) {
  return number_at(section("signal_weights"), key.c_str(), 1.0);
}

void IntelligenceProfile::set_category(const std::string& category, bool enabled) {
  section("category_enabled")[category] = enabled;
}

void IntelligenceProfile::set_source(const std::string& source, bool enabled) {
  section("source_enabled")[source] = enabled;
}

double IntelligenceProfile::adjust_weight(const std::string& key, double delta) {
  // A key without a stored weight starts from 1.0. With a weight of 1.95 and a delta of 0.1, the
  // sum 2.05 is held at 2.0.
  double w = std::clamp(get_signal_weight(key) + delta, MIN_SIGNAL_WEIGHT, MAX_SIGNAL_WEIGHT);
  section("signal_weights")[key] = round_places(w, 4);
  return w;
}

void IntelligenceProfile::record_feedback(const std::string& signal_id, const std::string& direction,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::vector<std::string>>& categories,
                                          const std::optional<std::string>& source) {
  ojson event = {{"ts", utc_now_iso()},
                 {"signal_id", signal_id},
                 {"direction", direction},
                 {"reason", reason ? ojson(*reason) : ojson(nullptr)},
                 {"categories", categories ? ojson(*categories) : ojson::array()},
                 {"source", source ? ojson(*source) : ojson(nullptr)}};
  auto& log = list("feedback_log");
  log.push_back(std::move(event));
  // Drops the oldest events, as many as needed: a loaded log of 600 becomes 601 here and loses
  // 101.
  if (log.size() > MAX_FEEDBACK_LOG) log.erase(log.begin(), log.begin() + (log.size() - MAX_FEEDBACK_LOG));
}

void IntelligenceProfile::suppress_category(const std::string& category) {
  auto& l = list("suppressed_categories");
  if (!contains_text(l, category)) l.push_back(category);
  // is_category_enabled reads only the switch, so listing the category alone would not turn it
  // off.
  set_category(category, false);
}

void IntelligenceProfile::suppress_source(const std::string& source) {
  auto& l = list("suppressed_sources");
  if (!contains_text(l, source)) l.push_back(source);
  set_source(source, false);
}

void IntelligenceProfile::mark_discovery_seen(const std::string& signal_id) {
  auto& disc = section("discovery");
  auto& seen = disc["seen_signal_ids"];
  if (!seen.is_array()) seen = ojson::array();
  // An id already listed keeps its place, so it ages out by when it was first seen; once cut off,
  // it can be recorded again.
  if (contains_text(seen, signal_id)) return;
  seen.push_back(signal_id);
  if (seen.size() > MAX_SEEN_DISCOVERY_IDS)
    seen.erase(seen.begin(), seen.begin() + (seen.size() - MAX_SEEN_DISCOVERY_IDS));
}

ojson IntelligenceProfile::to_dict() {
  ojson copy = data();
  size_t n = copy["feedback_log"].is_array() ? copy["feedback_log"].size() : 0;
  copy["feedback_log"] = std::to_string(n) + " events";
  return copy;
}

}  // namespace tovrane::intelligence
