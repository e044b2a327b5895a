#pragma once
// The Trends part of the Insights view, assembled from the cached signal batch: market
// temperature, recommendation cards from the commerce report, colour-trend alignment
// (CIEDE2000), entertainment aesthetics, the drop calendar of retail events, and a
// background refresh that collects a new batch without blocking a request.
//
// Accounts: every read and write goes to the account's own trend cache and analytics file
// (DashboardConfig::scope). Refreshes are one at a time per account, at most
// MAX_CONCURRENT_REFRESHES at once in the process; the refresh thread runs with the
// starting request's settings (DashboardConfig::settings) and scope, so it uses that
// account's keys and nobody else's. stop_signal_refreshes() stops and joins them at shutdown.
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "web/settings_store.h"
#include "shared/settings_view.h"
#include "trends/signal_run.h"

namespace tovrane::intelligence::dashboard {

using ojson = nlohmann::ordered_json;

inline constexpr int MAX_CONCURRENT_REFRESHES = 4;

struct DashboardConfig {
  std::string artwork_type = "photography";
  std::string style;
  std::string store_name;
  std::vector<std::string> artwork_colors;
  std::vector<std::string> artist_keywords;
  std::vector<std::string> bestseller_keywords;
  std::string region = "US";
  std::string anthropic_key;
  std::string tmdb_key;
  std::string ticketmaster_key;
  std::string youtube_key;
  // Whose cache and analytics file, and the settings (keys as values) a refresh runs with.
  web::AccountScope scope;
  shared::SettingsView settings;

  // From the settings (UserConfig). Keys missing from the settings are read through
  // `settings` (the request's view: in the hosted role the account's values only).
  static DashboardConfig from_app_config(const nlohmann::json& cfg, const web::AccountScope& scope = {},
                                         const shared::SettingsView& settings = {});
};

// Fixed tables (data/dashboard_tables.json).
const ojson& ENTERTAINMENT_AESTHETIC_MAP();
const ojson& DROP_CALENDAR_EVENTS();
const ojson& REFERENCE_PALETTES();

// The cached batch of the config's account and region (fresh or stale), or null.
ojson read_cached_batch(const DashboardConfig& config);

ojson get_dashboard_snapshot(const DashboardConfig& config);
// The snapshot's parts that follow from the batch and the config alone (market weather,
// entertainment, recommendation cards with their language-model call, colour alignment).
ojson batch_snapshot_parts(const DashboardConfig& config, const ojson& batch);
// Each part as JSON text (key -> text), so that a remembered part is written as it is.
ojson snapshot_part_texts(const ojson& parts);
// The snapshot as JSON text: the part texts in their places plus what is read live (time,
// drop calendar, refresh status). get_dashboard_snapshot is this text of the cached batch.
std::string assemble_snapshot_text(const DashboardConfig& config, const ojson& part_texts);
// A value as the control panel's JSON answers write it.
std::string snapshot_json(const ojson& value);
// The file that holds the config's cached batch (empty when the cache folder is unusable).
std::filesystem::path cached_batch_file(const DashboardConfig& config);
// Without a batch argument the cached batch is read; a null batch means "no batch".
ojson get_market_weather(const DashboardConfig& config);
ojson get_market_weather(const DashboardConfig& config, const ojson& batch);
ojson get_recommendation_cards(const DashboardConfig& config);
ojson get_recommendation_cards(const DashboardConfig& config, const ojson& batch);
ojson get_color_alignment(const std::vector<std::string>& artwork_colors, const ojson& batch = nullptr);
ojson get_entertainment_signals(const DashboardConfig& config, const ojson& batch = nullptr);
// Events of the next months_ahead x 30 days as seen at `now` (default: the clock's now).
ojson get_drop_calendar(int months_ahead = 3, const std::vector<std::string>& artist_keywords = {},
                        std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
ojson match_colors_to_trends(const std::vector<std::string>& artwork_colors, const ojson& trend_palettes,
                             double threshold = 15.0);

using Lab = std::array<double, 3>;
// Throws std::invalid_argument when the hex colour does not parse.
Lab _hex_to_lab(const std::string& hex);
double ciede2000(const Lab& lab1, const Lab& lab2);

ojson map_entertainment_to_aesthetics(const ojson& entertainment_signals);
// The palettes the batch's colour signals carry.
ojson _palettes_from_signals(const ojson& batch);
// Up to 40 keywords of the store's bestsellers from analytics_cache.json; [] when missing.
std::vector<std::string> _bestseller_keywords(const std::filesystem::path& analytics_file);

// The real date of each movable event of the calendar in a year.
std::optional<std::chrono::year_month_day> movable_event_date(const std::string& rule, int year);

// {status, message}: "started", "already_running", "busy" (too many accounts refreshing)
// or "error".
ojson refresh_signals_background(const DashboardConfig& config);
// {running, last_run, error, progress {done, total, label}} of the scope's refresh.
ojson get_refresh_status(const web::AccountScope& scope = {});
// Waits for the scope's refresh thread to end (tests and shutdown).
void join_signal_refresh(const web::AccountScope& scope = {});
// Asks every refresh to stop after its current provider and joins the threads.
void stop_signal_refreshes();

// What a refresh calls to collect a batch (tests replace it; nullptr restores
// trends::collect_trend_signals).
using SignalCollector =
    std::function<ojson(const std::string& subject, const std::vector<std::string>& keywords, const std::string& region,
                        int limit, const nlohmann::json& config, const trends::RunOptions& options)>;
void set_signal_collector(SignalCollector collector);

}  // namespace tovrane::intelligence::dashboard
