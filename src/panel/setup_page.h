#pragma once
// What the setup page renders beyond the settings themselves: the preflight summary, the
// checked storage backend and camera-data choice, the AI choice, the Shopify app guide and
// the social blocks (secrets never in clear: stored ones appear only as a masked placeholder).
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::panel {

// `cfg` is the stored settings (UserConfig); `user_name` the session's name or e-mail;
// `help_base` the public help address (the social guides live below it).
nlohmann::json setup_page_context(const nlohmann::json& cfg, const std::string& user_name,
                                  const std::string& help_base);

}  // namespace tovrane::panel
