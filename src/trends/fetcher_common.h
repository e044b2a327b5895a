#pragma once
// What the thirteen global fetchers share: the service base addresses (named constants that
// the HTTP client's redirect table points at local fakes in tests) and the small steps of
// their common shape (wanted terms, relevance filter, statuses).
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "trends/provider_registry.h"

namespace tovrane::trends {

// Service base addresses.
inline constexpr const char* kGoogleTrendsBase = "https://trends.google.com";
inline constexpr const char* kYouTubeApiBase = "https://www.googleapis.com";
inline constexpr const char* kYouTubeWebBase = "https://www.youtube.com";
inline constexpr const char* kEtsyWebBase = "https://www.etsy.com";
inline constexpr const char* kEventbriteApiBase = "https://www.eventbriteapi.com";
inline constexpr const char* kRedditBase = "https://www.reddit.com";
inline constexpr const char* kGoogleNewsBase = "https://news.google.com";
inline constexpr const char* kWikimediaApiBase = "https://wikimedia.org";
inline constexpr const char* kWikipediaWebBase = "https://en.wikipedia.org";
inline constexpr const char* kTmdbApiBase = "https://api.themoviedb.org";
inline constexpr const char* kTmdbWebBase = "https://www.themoviedb.org";
inline constexpr const char* kTicketmasterApiBase = "https://app.ticketmaster.com";
inline constexpr const char* kColourloversBase = "https://www.colourlovers.com";
inline constexpr const char* kColormindBase = "http://colormind.io";
inline constexpr const char* kOmdbApiBase = "https://www.omdbapi.com";
inline constexpr const char* kImdbWebBase = "https://www.imdb.com";

// The lower-cased merged keywords of a run (the wanted terms of a relevance filter).
std::vector<std::string> wanted_terms(const std::string& subject, const std::vector<std::string>& keywords);
// True when no terms are wanted or one of them occurs in the lower-cased text.
bool is_relevant(const std::vector<std::string>& wanted, const std::string& text);
// A status with the count of the returned signals.
ProviderStatus make_status(const std::string& provider, const std::string& status,
                           std::optional<std::string> reason, size_t count);
// (no signals, status) in one step.
ProviderResult no_signals(const std::string& provider, const std::string& status, const std::string& reason);
// The credential: the argument, else the first set environment name, trimmed.
std::string resolve_credential(const std::string& argument, std::initializer_list<const char*> env_names);
// The first n items joined.
std::string join_first(const std::vector<std::string>& items, size_t n, const std::string& sep);
// JSON helpers over foreign replies: wrong types read as absent.
std::string json_text(const nlohmann::json& obj, const char* key);
const nlohmann::json& json_at(const nlohmann::json& obj, const char* key);
// The run's region, else the default one.
std::string region_of(const ProviderArgs& a);
// Empty text as absent.
std::optional<std::string> nonempty(const std::string& s);
// A whole number with comma thousands separators (12,345).
std::string with_commas(long long n);

}  // namespace tovrane::trends
