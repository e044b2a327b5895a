#pragma once
// The extended layer: 40 candidate provider functions in optional modules (the two country
// modules local_signals_phase1/2 and add-ons), registered once at start-up with the run's
// registry and default order, plus its own parallel run with convergence scoring
// (topics that several independent providers report at once).
//
// Modules are compiled-in registrations (provider_registry.h); an add-on that is not built
// in is recorded in _IMPORT_ERRORS as "module <name> is not built into this program".
//
// Settings, read once (a value that is not a whole number fails the layer's load, reported
// by register_extended_providers as its error): TOVRANE_INTEGRATION_TIMEOUT (60),
// TOVRANE_CONVERGENCE_MIN (3), TOVRANE_MAX_WORKERS (8).
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "trends/provider_registry.h"
#include "trends/trend_signals.h"

namespace tovrane::trends {

struct Candidate {
  std::string name, module, function;
  bool addon;
};
// The 40 candidates, in order.
const std::vector<Candidate>& _CANDIDATE_REGISTRY();

// The loaded candidates, name -> provider (resolved on first use; reload_extended_candidates
// resolves again, e.g. after a module registered).
std::map<std::string, ProviderFn> EXTENDED_PROVIDER_REGISTRY();
// The extended run's order, filtered to the loaded candidates.
std::vector<std::string> EXTENDED_PROVIDER_ORDER();
// "<module>.<function>" -> why it did not load.
std::map<std::string, std::string> _IMPORT_ERRORS();
void reload_extended_candidates();

struct ExtendedSettings {
  int integration_timeout = 60;
  int convergence_min = 3;
  int max_workers = 8;
};
// Throws std::invalid_argument when a value is not a whole number.
const ExtendedSettings& extended_settings();

struct RegisterResult {
  int added = 0;
  int already_present = 0;
};
// Adds the loaded candidates to the run's registry and default order and switches on
// extended dispatch. Throws when the layer's settings are invalid.
RegisterResult register_extended_providers();

// Lower-case; every character that is not a letter, digit, underscore or white space
// becomes a space; white space runs collapse; trimmed (ICU, every script).
std::string _normalise_topic(const std::string& text);

// Convergence hits of the signals (and annotates their raw with convergence_score).
ojson score_convergence(std::vector<TrendSignal>& signals, const std::vector<ProviderStatus>& statuses,
                        int convergence_min);

// The providers in parallel on up to TOVRANE_MAX_WORKERS threads; returns at the deadline
// (timeout + 5 s) whatever has arrived; a late provider gets "timeout after <t>s" and its
// thread finishes on its own (it owns its inputs). The batch adds `convergence_hits`.
ojson collect_extended_signals(const std::string& subject, const std::vector<std::string>& keywords = {},
                               const std::string& region = DEFAULT_REGION, int limit_per_provider = DEFAULT_LIMIT,
                               const std::optional<std::vector<std::string>>& providers = std::nullopt,
                               std::optional<int> timeout = std::nullopt,
                               std::optional<int> convergence_min = std::nullopt);

// {available, unavailable, total_registered, import_errors, order, convergence_min}
ojson provider_availability();

}  // namespace tovrane::trends
