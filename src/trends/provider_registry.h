#pragma once
// The provider shape, the provider modules compiled into the program and the run's
// registry (PROVIDER_REGISTRY and DEFAULT_PROVIDER_ORDER).
//
// Provider modules are compiled-in registrations, never loaded from a folder: a country
// module (local_signals_phase1 .. local_signals_phase4) or an add-on makes its functions
// known by a call to register_provider_module from register_builtin_provider_modules()
// (builtin_provider_modules.cpp), e.g.
//     register_provider_module("local_signals_phase1", {{"fetch_uk_signals", &fetch_uk_signals}, ...});
// A country name whose module is not registered answers "local_signals_phase<n> not installed".
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trends/trend_signals.h"

namespace tovrane::trends {

// The named arguments of a provider call. Each provider reads the ones it takes.
struct ProviderArgs {
  std::optional<std::string> region;  // absent: the provider's default ("US", or its own country)
  int limit = DEFAULT_LIMIT;
  std::string api_key;       // youtube, tmdb, ticketmaster, omdb
  std::string token;         // eventbrite, pinterest
  std::string endpoint_url;  // pinterest
  std::string shop_domain, access_token, api_version;  // shopify
  std::string artwork_type;                            // reddit
  std::optional<std::string> query_override;           // google_news
  std::string category_id;                             // youtube
  std::string location;                                // eventbrite
  std::vector<std::string> subreddits;                 // reddit
  std::string language = "en";                         // google_news
};

// Every provider: (subject, keywords, named arguments) -> (signals, status).
using ProviderFn = ProviderResult (*)(const std::string& subject, const std::vector<std::string>& keywords,
                                      const ProviderArgs& args);

// ---- provider modules ----

// Makes a module's functions known (function name -> provider). Replaces an earlier
// registration of the same module.
void register_provider_module(const std::string& module, std::map<std::string, ProviderFn> functions);
// Forgets a module (tests).
void unregister_provider_module(const std::string& module);
// The function of a registered module; nothing when the module or the function is absent.
// `error` (when given) receives why.
std::optional<ProviderFn> find_module_function(const std::string& module, const std::string& function,
                                               std::string* error = nullptr);
bool module_registered(const std::string& module);

// ---- the run's registry ----

// The 29 names a run calls when the caller names none (a copy of the current order).
std::vector<std::string> DEFAULT_PROVIDER_ORDER();
void append_default_provider_order(const std::string& name);
// Name -> provider: the thirteen global fetchers, the country names whose module is
// registered, and names the extended layer added.
std::map<std::string, ProviderFn> PROVIDER_REGISTRY();
void add_to_provider_registry(const std::string& name, ProviderFn fn);

// The thirteen global names, in order.
const std::vector<std::string>& GLOBAL_PROVIDER_NAMES();
// Country name -> (module, function), e.g. uk -> (local_signals_phase1, fetch_uk_signals).
const std::map<std::string, std::pair<std::string, std::string>>& COUNTRY_PROVIDERS();

// Names the run does not know itself are offered to this lookup once the extended layer
// has registered (trend_integration.h); nothing is offered before.
using ExtendedLookup = std::optional<ProviderFn> (*)(const std::string& name);
void set_extended_lookup(ExtendedLookup lookup);
ExtendedLookup extended_lookup();

// Restores the registry and order as at start, extended dispatch off (tests).
void reset_provider_registry();

}  // namespace tovrane::trends
