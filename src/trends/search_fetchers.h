#pragma once
// Global fetchers for search, social, store and news. Each has the ProviderFn shape, fetches through the polite GET helper
// (polite_fetch.h) and returns its signals with a status; none throws for a network, HTTP
// or format failure.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trends/fetcher_common.h"

namespace tovrane::trends {

// Search, social, store and news.
ProviderResult fetch_google_trends(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args = {});
ProviderResult fetch_youtube_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args = {});
ProviderResult fetch_etsy_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args = {});
ProviderResult fetch_shopify_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args = {});
ProviderResult fetch_eventbrite_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                        const ProviderArgs& args = {});
ProviderResult fetch_pinterest_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args = {});
ProviderResult fetch_reddit_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args = {});
ProviderResult fetch_news_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args = {});
// Artwork category -> Reddit communities (names without r/), in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& SUBREDDIT_MAP();
std::vector<std::string> get_subreddits_for_category(const std::string& category);

// Result count of an Etsy search page (PCRE2 with match limits), or nothing.
std::optional<long long> _extract_etsy_result_count(const std::string& html_text);

}  // namespace tovrane::trends
