#pragma once
// Grant finder: ranks the built-in grant table (data/grants.json) by the artist's location,
// discipline, career stage and the amount needed, lists upcoming deadlines and sums up what
// the artist qualifies for. The rows are real public programmes: each names the page its facts
// were read from (`source`), the day they were read (`checked_on`), the funder's `currency`, its
// `status` and, where a fact is uncertain or came from a listing, a `note`. Amounts are never
// added or compared across currencies. Every reply carries `data_notice`, which asks the artist
// to confirm on the funder's page. Read-only; no state.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::advisor {

using ojson = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* GRANT_DATA_NOTICE =
    "Amounts and deadlines are as last published (see checked_on and note); confirm them on the funder's page (url) "
    "before applying. Amounts are in the funder's currency.";

const std::vector<ojson>& GRANT_DATABASE();

// The next deadline (midnight, local time) after `reference`; nothing for rolling or unreadable.
std::optional<TimePoint> _parse_deadline(const std::string& deadline, std::optional<TimePoint> reference = std::nullopt);
// Whole days from `reference` to the deadline, never below 0; nothing without a date.
std::optional<int> _days_until_deadline(const std::string& deadline, std::optional<TimePoint> reference = std::nullopt);

std::vector<ojson> find_grants(const std::string& location = "", const std::string& discipline = "",
                               const std::string& career_stage = "", std::optional<long long> amount_needed = std::nullopt,
                               const std::string& country = "", const std::string& state = "");
// `settings`: the account's settings (grant_country, grant_state, ...). Totals come per currency
// (`totals`); `total_min`/`total_max` are set only when every qualifying grant shares one currency.
ojson get_grant_summary(const nlohmann::json& artist_profile, const nlohmann::json& settings);
std::vector<ojson> get_grants_by_country(const std::string& country_code);
std::vector<ojson> get_grants_by_deadline(int days_ahead = 90, std::optional<TimePoint> reference = std::nullopt);

// The "grants" route group under /api/grants (five GET routes).
void register_grant_routes(web::Router& router);

}  // namespace tovrane::advisor
