#pragma once
// The morning brief's control-panel routes. GET /api/morning-brief serves the account's brief
// (its cache, or a new one; refresh=1 forces a new one), POST /api/morning-brief/refresh
// forces a new one; manual refreshes share one slot an hour per account. The synthesis runs
// as the account's background job, one at a time: a request waits a short bound, and while
// the job still runs it answers 503 with a retry hint; the job goes on and writes the cache.
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "advisor/brief_synthesis.h"

namespace tovrane::web {
class Router;
struct AccountScope;
}  // namespace tovrane::web

namespace tovrane::advisor {

inline constexpr const char* kMorningBriefJob = "morning_brief";
inline constexpr int BRIEF_RETRY_AFTER_SEC = 30;
inline constexpr const char* BRIEF_GENERATING_ERROR = "Brief is generating - retry in ~30 seconds.";
// How long a request waits for the synthesis before answering 503.
inline constexpr std::chrono::milliseconds kBriefRouteWait{4000};

struct BriefReply {
  int status = 200;
  ojson body;
};

// The brief's folders of an account: its own state folder for the brief cache, analytics and
// feedback; the installation's folder for the public caches; its coach folders.
BriefPaths brief_paths_for_scope(const web::AccountScope& scope);

// `account` keys the refresh slot and the background job ("" on the desktop).
BriefReply api_morning_brief(const nlohmann::json& config, const BriefPaths& paths, const std::string& account,
                             bool refresh, std::chrono::milliseconds bound = kBriefRouteWait);
BriefReply api_morning_brief_refresh(const nlohmann::json& config, const BriefPaths& paths, const std::string& account,
                                     std::chrono::milliseconds bound = kBriefRouteWait);

// Forgets every account's last manual refresh (as a restart of the web process does).
void reset_brief_refresh_slots();

void register_morning_brief_routes(web::Router& router);

}  // namespace tovrane::advisor
