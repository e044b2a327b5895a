#pragma once
// Onboarding nudges: a short sequence of lifecycle e-mails to hosted accounts (a reminder
// when setup stalls, check-ins a week and a month after setup, a congratulation after the
// first drop). Each goes to an account at most once; which one is due comes from the
// account store. An outside scheduler runs one pass through the admin route.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "shared/settings_view.h"

namespace tovrane::shared::onboarding {

inline constexpr const char* kDefaultLoginUrl = "https://tovrane.app/login";
inline constexpr const char* kDefaultSupportInbox = "support@tovrane.app";

struct NudgeMessage {
  std::string subject, html, text;
};
using NudgeBuilder = std::function<NudgeMessage(const std::string& login_url)>;

// setup_24h, check_in_7d, check_in_30d, milestone_first_drop.
const std::map<std::string, NudgeBuilder>& nudge_templates();
inline const std::map<std::string, NudgeBuilder>& NUDGE_TEMPLATES = nudge_templates();

// (ok, detail): (false, "no-resend-key") without RESEND_API_KEY, (true, "sent"), or
// (false, "exception: <error>").
std::pair<bool, std::string> _send_email(const std::string& to, const std::string& subject, const std::string& html,
                                         const std::string& text, const SettingsView& settings = {});

// One pass over the due list; the summary has due, sent, skipped (always 0), errors and
// details ({account, nudge, status}). Never throws.
nlohmann::json run_onboarding_pass(const SettingsView& settings = {});

}  // namespace tovrane::shared::onboarding
