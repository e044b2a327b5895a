#pragma once
// Global fetchers for culture, entertainment, events and colour. Each has the ProviderFn shape, fetches through the polite GET helper
// (polite_fetch.h) and returns its signals with a status; none throws for a network, HTTP
// or format failure.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trends/fetcher_common.h"

namespace tovrane::trends {

// Culture, entertainment, events and colour.
ProviderResult fetch_wikipedia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args = {});
ProviderResult fetch_tmdb_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args = {});
ProviderResult fetch_ticketmaster_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                          const ProviderArgs& args = {});
ProviderResult fetch_colourlovers_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                          const ProviderArgs& args = {});
ProviderResult fetch_omdb_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args = {});

}  // namespace tovrane::trends
