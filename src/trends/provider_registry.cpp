/*
 * Keeps one process-wide table that maps provider names to functions, together with the default
 * run order, the registered country modules and an optional extended lookup. Public calls enter
 * through ready(), which seeds the table and order on first use and then lets the built-in modules
 * register themselves. Registering a module stores its functions and uses the country table to
 * turn module and function pairs into provider names. Readers get copies made under the lock, so a
 * run can walk its order and registry while another thread changes them.
 */
#include "trends/provider_registry.h"

#include <algorithm>
#include <mutex>

#include "trends/culture_fetchers.h"
#include "trends/search_fetchers.h"

namespace tovrane::trends {

void register_builtin_provider_modules();  // builtin_provider_modules.cpp

namespace {

// mu guards all the fields below. It is not recursive, so code that holds it must not call ready()
// or any public function here that calls ready().
struct Registry {
  std::mutex mu;
  std::map<std::string, std::map<std::string, ProviderFn>> modules;
  std::map<std::string, ProviderFn> providers;
  std::vector<std::string> order;
  bool builtins_done = false;
  ExtendedLookup extended = nullptr;
};

Registry& reg() {
  static Registry r;
  return r;
}

// The order matters twice: it is the default run order, and GLOBAL_PROVIDER_NAMES takes its first
// 13 entries. A country name placed among those would be listed as global.
const std::vector<std::string>& base_order() {
  static const std::vector<std::string> o = {
      "google_trends", "youtube",  "eventbrite", "pinterest", "etsy",   "shopify", "reddit", "google_news",
      "wikipedia",     "tmdb",     "ticketmaster", "colourlovers", "omdb", "uk",   "canada", "australia",
      "japan",         "korea",    "germany",  "brazil",    "france", "spain",   "mexico", "india",
      "italy",         "poland",   "turkey",   "nigeria",   "indonesia"};
  return o;
}

const std::map<std::string, ProviderFn>& global_fns() {
  static const std::map<std::string, ProviderFn> g = {
      {"google_trends", &fetch_google_trends},     {"youtube", &fetch_youtube_signals},
      {"eventbrite", &fetch_eventbrite_signals},   {"pinterest", &fetch_pinterest_signals},
      {"etsy", &fetch_etsy_signals},               {"shopify", &fetch_shopify_signals},
      {"reddit", &fetch_reddit_signals},           {"google_news", &fetch_news_signals},
      {"wikipedia", &fetch_wikipedia_signals},     {"tmdb", &fetch_tmdb_signals},
      {"ticketmaster", &fetch_ticketmaster_signals}, {"colourlovers", &fetch_colourlovers_signals},
      {"omdb", &fetch_omdb_signals},
  };
  return g;
}

// Fills the registry from the global fetchers and the registered country modules (lock held).
void rebuild_locked(Registry& r) {
  // The assignment drops names added through add_to_provider_registry. Country names come back
  // only where their module is still in modules and holds the listed function.
  r.providers = global_fns();
  for (const auto& [name, mf] : COUNTRY_PROVIDERS()) {
    auto m = r.modules.find(mf.first);
    if (m == r.modules.end()) continue;
    auto f = m->second.find(mf.second);
    if (f != m->second.end()) r.providers[name] = f->second;
  }
}

// The registry once the built-in modules have registered (lock not held on entry).
Registry& ready() {
  auto& r = reg();
  bool run_builtins = false;
  {
    std::lock_guard lock(r.mu);
    if (!r.builtins_done) {
      // Set before the built-in modules run, because they register through
      // register_provider_module, which calls ready() again. With the flag already set, that inner
      // call returns at once instead of recursing.
      r.builtins_done = true;
      r.order = base_order();
      rebuild_locked(r);
      run_builtins = true;
    }
  }
  // Called after the lock is released, since each registration takes the same mutex and would
  // otherwise deadlock.
  if (run_builtins) register_builtin_provider_modules();
  return r;
}

}  // namespace

void register_provider_module(const std::string& module, std::map<std::string, ProviderFn> functions) {
  auto& r = reg();
  // Seeds the table first, so that the built-ins cannot later replace what this call registers. It
  // must come before the lock, which ready() takes itself.
  ready();
  std::lock_guard lock(r.mu);
  r.modules[module] = std::move(functions);
  // A country module's names join the registry (names added by the extended layer stay).
  for (const auto& [name, mf] : COUNTRY_PROVIDERS()) {
    if (mf.first != module) continue;
    auto f = r.modules[module].find(mf.second);
    if (f != r.modules[module].end()) r.providers[name] = f->second;
  }
}

void unregister_provider_module(const std::string& module) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  r.modules.erase(module);
  // The run order is left alone: the module's country names stay in DEFAULT_PROVIDER_ORDER but
  // have no entry in the registry.
  for (const auto& [name, mf] : COUNTRY_PROVIDERS())
    if (mf.first == module) r.providers.erase(name);
}

std::optional<ProviderFn> find_module_function(const std::string& module, const std::string& function,
                                               std::string* error) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  auto m = r.modules.find(module);
  if (m == r.modules.end()) {
    // error is written only on failure; on success the caller's string keeps its old content.
    if (error) *error = "module " + module + " is not built into this program";
    return std::nullopt;
  }
  auto f = m->second.find(function);
  if (f == m->second.end()) {
    if (error) *error = "symbol '" + function + "' not found in module";
    return std::nullopt;
  }
  return f->second;
}

bool module_registered(const std::string& module) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  return r.modules.count(module) > 0;
}

std::vector<std::string> DEFAULT_PROVIDER_ORDER() {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  return r.order;
}

void append_default_provider_order(const std::string& name) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  // Duplicates are not filtered, so appending the same name twice lists it twice.
  r.order.push_back(name);
}

std::map<std::string, ProviderFn> PROVIDER_REGISTRY() {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  return r.providers;
}

void add_to_provider_registry(const std::string& name, ProviderFn fn) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  // Overwrites an existing entry, including a global or country provider of the same name.
  r.providers[name] = fn;
}

const std::vector<std::string>& GLOBAL_PROVIDER_NAMES() {
  // 13 must match the number of global names at the head of base_order() and the entries of
  // global_fns(). Adding a global fetcher means changing all three together.
  static const std::vector<std::string> g(base_order().begin(), base_order().begin() + 13);
  return g;
}

const std::map<std::string, std::pair<std::string, std::string>>& COUNTRY_PROVIDERS() {
  static const std::map<std::string, std::pair<std::string, std::string>> c = {
      {"uk", {"local_signals_phase1", "fetch_uk_signals"}},
      {"canada", {"local_signals_phase1", "fetch_canada_signals"}},
      {"australia", {"local_signals_phase1", "fetch_australia_signals"}},
      {"japan", {"local_signals_phase2", "fetch_japan_signals"}},
      {"korea", {"local_signals_phase2", "fetch_korea_signals"}},
      {"germany", {"local_signals_phase2", "fetch_germany_signals"}},
      {"brazil", {"local_signals_phase3", "fetch_brazil_signals"}},
      {"france", {"local_signals_phase3", "fetch_france_signals"}},
      {"spain", {"local_signals_phase3", "fetch_spain_signals"}},
      {"mexico", {"local_signals_phase3", "fetch_mexico_signals"}},
      {"india", {"local_signals_phase3", "fetch_india_signals"}},
      {"italy", {"local_signals_phase3", "fetch_italy_signals"}},
      {"poland", {"local_signals_phase4", "fetch_poland_signals"}},
      {"turkey", {"local_signals_phase4", "fetch_turkey_signals"}},
      {"nigeria", {"local_signals_phase4", "fetch_nigeria_signals"}},
      {"indonesia", {"local_signals_phase4", "fetch_indonesia_signals"}},
  };
  return c;
}

void set_extended_lookup(ExtendedLookup lookup) {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  r.extended = lookup;
}

ExtendedLookup extended_lookup() {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  return r.extended;
}

void reset_provider_registry() {
  auto& r = ready();
  std::lock_guard lock(r.mu);
  // Registered modules are kept, so the rebuild restores their country names, while names and
  // order entries added later are dropped.
  r.extended = nullptr;
  r.order = base_order();
  rebuild_locked(r);
}

}  // namespace tovrane::trends
