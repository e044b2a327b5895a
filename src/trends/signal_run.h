#pragma once
// One trend collection run: collect_trend_signals calls the providers one after another on
// the caller's thread and returns one validated signal batch. Beside it: the dispatcher
// _provider_call, the readers of a finished batch, export_signal_batch and
// interpret_signals_for_artist (language-model recommendations).
//
// Each provider call runs inside its own FetchContext (polite_fetch.h): a time budget
// (RunOptions::provider_budget, else TOVRANE_TREND_PROVIDER_BUDGET, default 60 s; over
// budget gives "error", "timeout after <n>s"), the run's reply cache (public-source
// replies; a down source answered from an expired reply gives "partial", "stale data
// from <age>") and the run's settings.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/settings_view.h"
#include "trends/provider_registry.h"
#include "trends/trend_signals.h"

namespace tovrane::trends {

class TrendCache;

struct RunOptions {
  // Where public-source replies are kept: the account's trend cache in the hosted role
  // (never another account's), the shared one on the desktop. Null: nothing is cached.
  std::shared_ptr<const TrendCache> reply_cache;
  // Seconds per provider; absent: the setting (TOVRANE_TREND_PROVIDER_BUDGET, default 60).
  std::optional<double> provider_budget;
  // Called after each provider with (providers done, total, provider name).
  std::function<void(int, int, const std::string&)> progress;
  // Where environment names are read: the process environment on the desktop; in the
  // hosted role a view on the account's settings (SettingsView::on_base), so a store,
  // token or key never comes from the host's environment.
  shared::SettingsView settings;
};

// The run failed validation, or a provider failed in strict mode.
struct TrendRunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The signal batch (dictionary form). Throws TrendRunError on a validation failure and,
// in strict mode, on the first provider error.
ojson collect_trend_signals(const std::string& subject, const std::vector<std::string>& keywords = {},
                            const std::string& region = DEFAULT_REGION, int limit_per_provider = DEFAULT_LIMIT,
                            const nlohmann::json& config = nullptr, const std::vector<std::string>& providers = {},
                            bool strict = false, const RunOptions& options = {});

// (signals, status) of one provider name with the run's settings. May throw what the
// provider throws; the run catches it.
ProviderResult _provider_call(const std::string& name, const std::string& subject,
                              const std::vector<std::string>& keywords, const SignalConfig& cfg);

// The budget setting in seconds (TOVRANE_TREND_PROVIDER_BUDGET, default 60).
double provider_budget_setting(const shared::SettingsView& settings = {});
// Calls one provider inside a FetchContext with the budget and reply cache, and applies the
// budget and stale-reply rules to its status. Used by the run and the extended layer.
ProviderResult run_provider_bounded(const std::string& name, const std::function<ProviderResult()>& call,
                                    std::shared_ptr<const TrendCache> reply_cache, double budget_seconds,
                                    const shared::SettingsView& settings);

// Topics ranked by summed normalized_score (equal sums keep first-seen order).
std::vector<std::string> top_signal_topics(const nlohmann::json& batch, int limit = 10);
// Provider label -> status (a later status of one label wins).
std::map<std::string, std::string> provider_health(const nlohmann::json& batch);
// Writes the batch as UTF-8 JSON (indent 2) through the atomic writer; returns out_path.
std::string export_signal_batch(const nlohmann::json& batch, const std::string& out_path);
std::string export_signal_batch(const ojson& batch, const std::string& out_path);

struct Recommendation {
  std::string title = "Untitled";
  std::string description;
  double confidence = 0.5;
  std::string suggested_action = "create_product";
  std::string reasoning;
  ojson to_dict() const;
};

// The instruction and request texts sent to the model (exposed for tests).
std::string interpretation_prompt(const nlohmann::json& signal_batch, const nlohmann::json& artist_profile,
                                  int max_recommendations);
// At most max_recommendations records; an empty list on any failure or without an
// Anthropic key (the argument, else ANTHROPIC_API_KEY in `settings`).
std::vector<Recommendation> interpret_signals_for_artist(const nlohmann::json& signal_batch,
                                                         const nlohmann::json& artist_profile,
                                                         const std::string& anthropic_key = "",
                                                         int max_recommendations = 8,
                                                         const shared::SettingsView& settings = {});

}  // namespace tovrane::trends
