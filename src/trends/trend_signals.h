#pragma once
// The signal data model shared by every trend provider (the global fetchers, the country
// providers and any extended provider): TrendSignal and its parts, ProviderStatus, the
// SignalBatch of one collection run with its dictionary form (the signal batch, schema
// "1.1.0"), the run settings SignalConfig, the structural validation, and the small
// builders every provider uses (_signal, _keyword_list, _normalize_count, ...).
//
// Dictionary forms are nlohmann::ordered_json objects whose keys follow the field order
// below; absent values are JSON null. Times come from shared::clock().
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/settings_view.h"

namespace tovrane::trends {

using ojson = nlohmann::ordered_json;

inline constexpr const char* SCHEMA_VERSION = "1.1.0";
inline constexpr int REQUEST_TIMEOUT = 20;  // seconds for one GET of a fetcher
inline constexpr const char* DEFAULT_REGION = "US";
inline constexpr int DEFAULT_LIMIT = 12;

// Environment SHOPIFY_API_VERSION (trimmed), else "2026-01"; read once.
const std::string& SHOPIFY_API_VERSION();
// Environment PINTEREST_TRENDS_URL (trimmed), else empty; read once.
const std::string& PINTEREST_TRENDS_URL();

struct Availability {
  std::string status = "ok";
  std::optional<std::string> reason;
  ojson to_dict() const;
};

struct SignalMetrics {
  double normalized_score = 0.0;
  double confidence = 0.0;
  std::optional<double> raw_value;
  std::optional<double> delta_7d;
  std::optional<double> delta_30d;
  std::optional<long long> sample_size;
  std::optional<double> engagement_rate;
  std::optional<long long> result_count;
  std::optional<long long> event_count;
  ojson to_dict() const;
};

struct SignalQualifiers {
  std::optional<std::string> content_type_hint;
  std::optional<std::string> product_type_hint;
  std::optional<std::string> store_channel_hint;
  std::optional<std::string> social_angle_hint;
  std::optional<std::string> seasonality_hint;
  std::optional<std::string> audience_hint;
  ojson to_dict() const;
};

struct TrendSignal {
  std::string signal_id;
  std::string provider;
  std::string signal_type;
  std::string topic;
  std::string topic_slug;
  std::vector<std::string> keywords;
  std::string region;
  std::string observed_at;
  SignalMetrics metrics;
  Availability availability;
  std::string timeframe = "recent";
  std::optional<std::string> source_url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  SignalQualifiers qualifiers;
  std::optional<ojson> raw;  // an object, or absent
  ojson to_dict() const;
};

struct ProviderStatus {
  std::string provider;
  std::string status;  // "ok", "partial", "unavailable", "error"
  std::optional<std::string> reason;
  int signal_count = 0;
  ojson to_dict() const;
};

// What every provider returns.
using ProviderResult = std::pair<std::vector<TrendSignal>, ProviderStatus>;

class SignalBatch {
 public:
  SignalBatch(std::string subject, std::vector<std::string> keywords, std::string region = DEFAULT_REGION);

  std::string subject;
  std::vector<std::string> keywords;
  std::string region;
  std::string schema_version = SCHEMA_VERSION;
  std::string generated_at;
  std::vector<TrendSignal> signals;
  std::vector<ProviderStatus> provider_status;

  void add_signal(TrendSignal signal);
  void add_status(ProviderStatus status);
  ojson summary() const;
  ojson to_dict() const;
  // Indented JSON, non-ASCII characters as they are.
  std::string to_json(int indent = 2) const;
};

struct SignalConfig {
  std::string region = DEFAULT_REGION;
  int limit_per_provider = DEFAULT_LIMIT;
  std::string youtube_api_key, eventbrite_token, pinterest_token, pinterest_trends_url;
  std::string shopify_store, shopify_access_token, shopify_api_version;
  std::string reddit_artwork_type, news_query_override;
  std::string tmdb_api_key, ticketmaster_api_key, omdb_api_key;

  // First non-empty of the dictionary's key and then the environment names (read through
  // `env`, the process environment by default). Throws std::invalid_argument when
  // limit_per_provider is not a whole number.
  static SignalConfig from_dict(const nlohmann::json& cfg, const shared::SettingsView& env = {});
};

// (ok, error texts) of the signal batch's structure (presence of keys only).
std::pair<bool, std::vector<std::string>> validate_signal_batch_structure(const nlohmann::json& batch);
std::pair<bool, std::vector<std::string>> validate_signal_batch_structure(const ojson& batch);

// ---- builders shared by every provider ----

// Current UTC time, whole seconds, "+00:00".
std::string _utcnow_iso();
// Lower-case a-z0-9 runs joined by "-"; "unknown" when nothing is left.
std::string _slugify(const std::string& value);
// First 16 hex digits of SHA-1 of the trimmed parts joined by "|".
std::string _stable_id(const std::vector<std::string>& parts);
double _clamp01(double x);
// A JSON value (number, numeric text, bool) as a float, else the fallback.
double _safe_float(const nlohmann::json& value, double fallback = 0.0);
double _safe_float(const ojson& value, double fallback = 0.0);
// 0 for value <= 0; else s/(1+s) with s = (value/max(pivot,1))^power.
double _normalize_count(double value, double pivot = 100, double power = 0.5);
// Keywords (trimmed, non-empty), then the subject; case-insensitive duplicates dropped; at most 20.
std::vector<std::string> _keyword_list(const std::string& subject, const std::vector<std::string>& keywords);
std::string _infer_product_hint(const std::string& topic);
std::string _infer_social_angle(const std::string& topic);

// Named values for _signal.
struct SignalSpec {
  std::string provider, signal_type, topic;
  std::vector<std::string> keywords;
  std::string region;
  double normalized_score = 0.0;
  double confidence = 0.0;
  std::optional<double> raw_value;
  std::optional<std::string> source_url, title, description;
  std::string timeframe = "recent";
  std::optional<ojson> raw;
  std::optional<long long> result_count, event_count, sample_size;
  std::optional<double> delta_7d, delta_30d, engagement_rate;
  std::optional<std::string> content_type_hint, product_type_hint, store_channel_hint, social_angle_hint,
      seasonality_hint, audience_hint;
};
TrendSignal _signal(SignalSpec spec);

// A stored dictionary form back into a TrendSignal (missing parts take their defaults).
TrendSignal signal_from_dict(const ojson& d);

// UTF-8 safe cut to at most n code points.
std::string cut_text(const std::string& text, size_t n);

// A row of a calendar (a cultural event, a public or bank holiday, a season note): reference
// data about dates, not a measurement of demand. Told by the signal's timeframe and type.
bool is_reference_signal(const ojson& signal);

}  // namespace tovrane::trends
