#pragma once
// The first-time intelligence set-up: the seven questions, their validation, and turning
// the answers into the profile's switches through the registry's smart defaults.
#include <stdexcept>
#include <string>

#include "intelligence/intelligence_profile.h"

namespace tovrane::intelligence {

// The seven questions, in step order (data/onboarding_questions.json).
const ojson& ONBOARDING_QUESTIONS();

// A required answer missing, or an answer of the wrong kind; the message names the field.
struct OnboardingValidationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Limits on what an onboarding answer may hold.
inline constexpr size_t MAX_ANSWER_KEYS = 32;
inline constexpr size_t MAX_ANSWER_LIST = 50;
inline constexpr size_t MAX_ANSWER_TEXT = 200;

// Throws OnboardingValidationError for a required question left unanswered:
// "Required question not answered: '<title>'".
void validate_answers(const ojson& answers);
// Throws OnboardingValidationError for answers of the wrong kind: not an object, a list
// that is not a list of texts, a cadence other than realtime/daily/weekly, or a list or
// text over the limits above.
void check_answer_kinds(const ojson& answers);

// Replaces the category and source switches from the stored answers; does not save.
void apply_smart_defaults(IntelligenceProfile& profile);
// Stores the answers, applies the smart defaults, marks the onboarding complete and saves.
// Answers of the wrong kind are refused (OnboardingValidationError) before anything changes;
// missing answers only warn.
void complete_onboarding(IntelligenceProfile& profile, const ojson& answers);

const ojson& get_onboarding_steps(IntelligenceProfile* profile = nullptr);
// Per category: id, label, enabled, source_count, active_source_count.
ojson get_category_summary(IntelligenceProfile& profile);

}  // namespace tovrane::intelligence
