#include "advisor/morning_brief_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "advisor/morning_brief.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/job_runner.h"
#include "shared/log.h"
#include "shared/settings_view.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {

using json = nlohmann::json;

namespace {

auto mbr_log() { return shared::get_logger("tovrane.morning_brief"); }

// The time of each account's last accepted manual refresh (epoch seconds), and its guard.
std::mutex _brief_refresh_lock;
std::map<std::string, double> _brief_last_refresh;

// Takes the account's refresh slot, or answers how many whole minutes remain.
std::optional<long long> mbr_take_refresh_slot(const std::string& account) {
  std::lock_guard lock(_brief_refresh_lock);
  const double now = shared::epoch_now();
  auto it = _brief_last_refresh.find(account);
  if (it != _brief_last_refresh.end()) {
    const double since = now - it->second;
    if (since < BRIEF_MIN_REFRESH_SEC) return static_cast<long long>((BRIEF_MIN_REFRESH_SEC - since) / 60);
  }
  _brief_last_refresh[account] = now;
  return std::nullopt;
}

BriefReply mbr_generating() {
  return {503, ojson{{"ok", false}, {"error", BRIEF_GENERATING_ERROR}, {"retry_after_seconds", BRIEF_RETRY_AFTER_SEC}}};
}

BriefReply mbr_failure(const char* route, const std::string& what) {
  mbr_log()->error("{} failed: {}", route, what);
  return {500, ojson{{"ok", false}, {"error", web::clean_error(what)}}};
}

// The account's synthesis as its background job (`_brief_synth_lock`: one per account). A
// call that finds one running waits for it within the same bound and answers with its brief,
// unless this call must build a new brief and the running one was not forced: then it starts
// its own once that one ends. Nothing when no brief is ready within the bound; the brief
// document otherwise (or the job's failure, thrown).
std::optional<ojson> mbr_synthesize(const json& config, const BriefPaths& paths, const std::string& account, bool force,
                                    std::chrono::milliseconds bound) {
  auto& jobs = shared::job_runner();
  // The request's model key (installed on the request thread only) goes with the job.
  const std::string model_key = shared::SettingsView().get("ANTHROPIC_API_KEY");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const bool started =
        jobs.start_or_join(kMorningBriefJob, account, [config, paths, force, model_key](shared::JobProgress& p) {
          std::optional<shared::ScopedSettings> key_scope;
          if (!model_key.empty()) key_scope.emplace(shared::SettingsMap{{"ANTHROPIC_API_KEY", model_key}});
          p.report(0, 1, "Building the morning brief");
          MorningBrief brief = synthesize_morning_brief(config, paths, force);
          // Kept as text: the document's key order is part of the reply.
          return json{{"document", brief.to_json().dump()}, {"forced", force}};
        });
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    shared::JobState st = jobs.wait(kMorningBriefJob, account, std::max(left, std::chrono::milliseconds(0)));
    if (st.running) return std::nullopt;
    if (!started && force && st.ok && !st.result.value("forced", false)) {
      // Joined a synthesis that served the cached brief; this call asked for a new one.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      continue;
    }
    if (!st.ok) throw std::runtime_error(st.error.empty() ? "brief synthesis failed" : st.error);
    return ojson::parse(st.result.value("document", std::string("{}")));
  }
}

}  // namespace

BriefPaths brief_paths_for_scope(const web::AccountScope& scope) {
  return {scope.state_file(BRIEF_CACHE_FILE).parent_path(), shared::get_app_dir(), CoachDirs::for_scope(scope)};
}

BriefReply api_morning_brief(const json& config, const BriefPaths& paths, const std::string& account, bool refresh,
                             std::chrono::milliseconds bound) {
  try {
    if (refresh) {
      if (auto minutes = mbr_take_refresh_slot(account))
        return {200, ojson{{"ok", false},
                           {"error",
                            "Brief refresh rate-limited - try again in " + std::to_string(*minutes) + " minute(s)."}}};
    }
    auto doc = mbr_synthesize(config, paths, account, refresh, bound);
    if (!doc) return mbr_generating();
    // What the brief's store figures rest on, so the card asks to connect a store only when
    // none is connected: the store connected, and whether its data was ever read.
    const json analytics = _load_analytics_data(paths.app_dir);
    return {200,
            ojson{{"ok", true},
                  {"brief", *doc},
                  {"store", {{"shopify_connected", web::_has_shopify(config)}, {"store_read", !analytics.empty()}}}}};
  } catch (const std::exception& e) {
    return mbr_failure("api_morning_brief", e.what());
  }
}

BriefReply api_morning_brief_refresh(const json& config, const BriefPaths& paths, const std::string& account,
                                     std::chrono::milliseconds bound) {
  try {
    if (auto minutes = mbr_take_refresh_slot(account))
      return {200, ojson{{"ok", false},
                         {"error", "Rate-limited - try again in " + std::to_string(*minutes) + " minute(s)."}}};
    auto doc = mbr_synthesize(config, paths, account, true, bound);
    if (!doc) return mbr_generating();
    const ojson weather = doc->value("business_weather", ojson::object());
    return {200, ojson{{"ok", true},
                       {"message", "Brief regenerated"},
                       {"generated_at", doc->value("generated_at", ojson(nullptr))},
                       {"weather_label", weather.value("label", ojson(""))},
                       {"weather_score", weather.value("score", ojson(0))}}};
  } catch (const std::exception& e) {
    return mbr_failure("api_morning_brief_refresh", e.what());
  }
}

void reset_brief_refresh_slots() {
  std::lock_guard lock(_brief_refresh_lock);
  _brief_last_refresh.clear();
}

void register_morning_brief_routes(web::Router& router) {
  auto send = [](web::Response& res, const BriefReply& r) {
    if (r.status == 503) res.header("Retry-After", std::to_string(BRIEF_RETRY_AFTER_SEC));
    res.json_ordered(r.body, r.status);
  };
  router.get("/api/morning-brief", [send](web::Request& req, web::Response& res) {
    if (req.query("refresh") == "1" &&
        web::refuse_if_account_limited(req, res, "morning-brief-refresh", web::kVendorRefreshesPerWindow,
                                       web::kVendorRefreshWindow))
      return;
    try {
      const auto& scope = req.scope();
      send(res, api_morning_brief(req.config(), brief_paths_for_scope(scope), scope.fingerprint(),
                                  req.query("refresh") == "1"));
    } catch (const std::exception& e) {
      send(res, mbr_failure("api_morning_brief", e.what()));
    }
  });
  router.post("/api/morning-brief/refresh", web::csrf_protect([send](web::Request& req, web::Response& res) {
                if (web::refuse_if_account_limited(req, res, "morning-brief-refresh", web::kVendorRefreshesPerWindow,
                                                   web::kVendorRefreshWindow))
                  return;
                try {
                  const auto& scope = req.scope();
                  send(res, api_morning_brief_refresh(req.config(), brief_paths_for_scope(scope), scope.fingerprint()));
                } catch (const std::exception& e) {
                  send(res, mbr_failure("api_morning_brief_refresh", e.what()));
                }
              }));
}

}  // namespace tovrane::advisor
