/*
 * Turns the set-up answers into stored profile data and on/off switches. complete_onboarding
 * checks the kinds of the answers, merges them into the profile's "artist" object, has
 * apply_smart_defaults derive the category and source switches from that object, then sets the
 * completion flag and saves. The question table is parsed once and shared by reference.
 * get_category_summary works the other way and reports the switches the profile now holds.
 */
#include "intelligence/onboarding.h"

#include "intelligence/signal_registry.h"
#include "shared/log.h"
#include "shared/static_data.h"

namespace tovrane::intelligence {

namespace {

auto onboarding_log() { return shared::get_logger("tovrane.intelligence.onboarding"); }

const char* const kListAnswers[] = {"art_types", "subjects", "products", "markets", "styles", "interests"};
const char* const kRequired[] = {"art_types", "subjects", "products", "interests", "update_cadence"};

// Gives a pointer into the shared question table, or null for an unknown id, in which case
// validate_answers falls back to the bare key as the title.
const ojson* question(const std::string& id) {
  for (const auto& q : ONBOARDING_QUESTIONS())
    if (q.at("id") == id) return &q;
  return nullptr;
}

// Null, false, 0, an empty text, an empty list and an empty object count as unanswered, as does a
// missing key.
bool answered(const ojson& answers, const char* key) {
  if (!answers.is_object()) return false;
  auto it = answers.find(key);
  if (it == answers.end() || it->is_null()) return false;
  // empty() is false for a JSON string even when it has no characters, so the comparison with ""
  // is what catches a blank text.
  if (it->is_array() || it->is_object() || it->is_string()) return !it->empty() && *it != "";
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

// Does not return. The checks below rely on that: a value that fails its type test does not reach
// the typed read after it.
void refuse(const std::string& key, const std::string& why) {
  throw OnboardingValidationError("Invalid answer for '" + key + "': " + why);
}

void check_text(const std::string& key, const ojson& v) {
  if (v.get_ref<const std::string&>().size() > MAX_ANSWER_TEXT)
    refuse(key, "texts may hold at most " + std::to_string(MAX_ANSWER_TEXT) + " characters");
}

void check_text_list(const std::string& key, const ojson& v) {
  if (!v.is_array()) refuse(key, "expected a list of texts");
  if (v.size() > MAX_ANSWER_LIST) refuse(key, "at most " + std::to_string(MAX_ANSWER_LIST) + " entries");
  for (const auto& e : v) {
    if (!e.is_string()) refuse(key, "expected a list of texts");
    check_text(key, e);
  }
}

}  // namespace

// A failed load throws out of the initialiser, which leaves the static unset, so a later call
// tries again.
const ojson& ONBOARDING_QUESTIONS() {
  static const ojson questions = [] {
    auto bytes = shared::static_data("onboarding_questions.json");
    if (!bytes) throw std::logic_error("onboarding_questions.json is not built into the program");
    return ojson::parse(*bytes);
  }();
  return questions;
}

// Stops at the first gap in kRequired order, so one call reports one missing question.
void validate_answers(const ojson& answers) {
  for (const char* key : kRequired) {
    if (answered(answers, key)) continue;
    const ojson* q = question(key);
    std::string title = q ? q->at("title").get<std::string>() : key;
    throw OnboardingValidationError("Required question not answered: '" + title + "'");
  }
}

// Null passes for a free-form answer but not for the list answers or the cadence, which need a
// real value. Names outside the known ones are accepted if their value is a text, number, boolean,
// null or list of texts.
void check_answer_kinds(const ojson& answers) {
  if (!answers.is_object()) throw OnboardingValidationError("Invalid answers: expected an object of answers");
  if (answers.size() > MAX_ANSWER_KEYS)
    throw OnboardingValidationError("Invalid answers: at most " + std::to_string(MAX_ANSWER_KEYS) + " answers");
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    const std::string& key = it.key();
    const ojson& v = *it;
    if (key.size() > MAX_ANSWER_TEXT) refuse(key.substr(0, 40) + "...", "answer names may hold at most 200 characters");
    bool is_list_answer = false;
    for (const char* k : kListAnswers) is_list_answer = is_list_answer || key == k;
    if (is_list_answer) {
      check_text_list(key, v);
    } else if (key == "update_cadence") {
      if (!v.is_string() || (v != "realtime" && v != "daily" && v != "weekly"))
        refuse(key, "expected one of realtime, daily, weekly");
    } else if (v.is_string()) {
      check_text(key, v);
    } else if (v.is_array()) {
      check_text_list(key, v);
    } else if (v.is_object()) {
      refuse(key, "expected a text, a number, a yes/no value or a list of texts");
    }
  }
}

void apply_smart_defaults(IntelligenceProfile& profile) {
  auto& data = profile.data();
  if (!data["artist"].is_object()) data["artist"] = ojson::object();
  const ojson& artist = data["artist"];
  try {
    validate_answers(artist);
  } catch (const OnboardingValidationError& e) {
    onboarding_log()->warn("Applying defaults with incomplete answers: {}", e.what());
  }
  ojson categories = compute_category_defaults(artist);
  ojson sources = ojson::object();
  for (const auto& s : ALL_SOURCES()) {
    bool on = false;
    // A source is on as soon as one of its categories is on: with one category on and another off,
    // it is still on.
    for (const auto& c : s.categories) on = on || switch_on(categories, c);
    sources[s.id] = on;
  }
  int enabled = 0, disabled = 0;
  for (const auto& [id, on] : categories.items()) (on.get<bool>() ? enabled : disabled)++;
  // An ordered JSON object keeps its members in a vector, so adding a key can move the others. The
  // artist reference taken above must not be used from here on.
  data["category_enabled"] = std::move(categories);
  data["source_enabled"] = std::move(sources);
  onboarding_log()->info("Smart defaults applied: {} categories enabled, {} disabled", enabled, disabled);
}

void complete_onboarding(IntelligenceProfile& profile, const ojson& answers) {
  check_answer_kinds(answers);
  ojson given = answers;
  // "global" replaces the whole list: ["us", "global"] becomes the seven markets.
  if (list_has(given, "markets", "global")) given["markets"] = {"us", "uk", "eu", "au", "ca", "jp", "global"};
  auto& data = profile.data();
  if (!data["artist"].is_object()) data["artist"] = ojson::object();
  // Merged key by key, so stored answers that this call does not mention stay. The merge has to
  // come before apply_smart_defaults, which reads the stored object and not the argument.
  for (auto it = given.begin(); it != given.end(); ++it) data["artist"][it.key()] = *it;
  apply_smart_defaults(profile);
  data["onboarding_complete"] = true;
  profile.save();
  onboarding_log()->info("Onboarding completed and profile saved");
}

const ojson& get_onboarding_steps(IntelligenceProfile*) { return ONBOARDING_QUESTIONS(); }

ojson get_category_summary(IntelligenceProfile& profile) {
  ojson out = ojson::array();
  const auto& by_cat = CATEGORY_TO_SOURCES();
  for (const auto& [id, label] : CATEGORIES()) {
    int total = 0, active = 0;
    // A category without an entry in the source map is still listed, with both counts at 0.
    auto it = by_cat.find(id);
    if (it != by_cat.end()) {
      total = static_cast<int>(it->second.size());
      for (const auto& s : it->second) active += profile.is_source_enabled(s) ? 1 : 0;
    }
    out.push_back({{"id", id},
                   {"label", label},
                   {"enabled", profile.is_category_enabled(id)},
                   {"source_count", total},
                   {"active_source_count", active}});
  }
  return out;
}

}  // namespace tovrane::intelligence
