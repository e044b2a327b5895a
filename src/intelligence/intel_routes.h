#pragma once
// The control panel's market-intelligence routes: the Insights snapshot, the signal
// refresh, drop calendar, entertainment map, thumbs feedback, bestsellers, community
// trends, the intelligence profile and its onboarding suggestions, niches, provider
// alerts, provider price comparison and Business Weather.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::intelligence {

void register_intelligence_routes(web::Router& router);

// Tags of a product: the items of a list or the comma-separated parts of a text, trimmed,
// lower-cased, each once, in order.
std::vector<std::string> _split_tags(const nlohmann::json& value);

// The bestsellers of the analytics snapshot file (limit n): bestsellers, tags,
// product_types, data_source.
nlohmann::ordered_json bestsellers_from(const std::string& analytics_file, int n);

// The onboarding pre-fill from the analytics snapshot file and the settings.
nlohmann::ordered_json onboarding_suggestions(const std::string& analytics_file, const nlohmann::json& settings);

// One ask of the community service: its trends, or why it gave none.
struct CommunityTrends {
  bool configured = true;                // false: no community service is set up, nothing was asked
  std::optional<nlohmann::json> trends;  // the service's list; nothing when the ask failed
  std::string error;                     // why it failed
};

// Collaborators built elsewhere that may be missing from this build. Each answers "not
// available" (throws std::runtime_error) until it is set.
struct IntelCollaborators {
  std::function<nlohmann::json(const nlohmann::json& settings)> generate_provider_alerts;
  std::function<CommunityTrends(double timeout_seconds)> fetch_community_trends;
};
IntelCollaborators& intel_collaborators();

}  // namespace tovrane::intelligence
