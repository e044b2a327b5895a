// The provider modules compiled into the program. Each module registers its functions here
// by name (see provider_registry.h); nothing is ever loaded from a folder at run time.
#include "trends/country/local_signals_phase1.h"
#include "trends/country/local_signals_phase2.h"
#include "trends/country/local_signals_phase3.h"
#include "trends/country/local_signals_phase4.h"
#include "trends/provider_registry.h"

namespace tovrane::trends {

// Hands the provider registry four groups of country signal functions, each group under a module
// name and each function under a string key. Until it has run, nothing here has put these names in
// the registry. Naming each function directly means that one which is gone breaks the build rather
// than a run. The strings get no such check, so renaming a function means changing its key by hand
// as well.
void register_builtin_provider_modules() {
  register_provider_module("local_signals_phase1", {{"fetch_uk_signals", ProviderFn(&fetch_uk_signals)},
                                                    {"fetch_canada_signals", &fetch_canada_signals},
                                                    {"fetch_australia_signals", &fetch_australia_signals}});
  register_provider_module("local_signals_phase2", {{"fetch_japan_signals", &fetch_japan_signals},
                                                    {"fetch_korea_signals", &fetch_korea_signals},
                                                    {"fetch_germany_signals", ProviderFn(&fetch_germany_signals)}});
  // The compiler accepts a pair whose key names one country and whose function serves another, so
  // keep both halves of a pair in step when copying a line.
  register_provider_module("local_signals_phase3", {{"fetch_brazil_signals", &fetch_brazil_signals},
                                                    {"fetch_france_signals", &fetch_france_signals},
                                                    {"fetch_spain_signals", &fetch_spain_signals},
                                                    {"fetch_mexico_signals", &fetch_mexico_signals},
                                                    {"fetch_india_signals", &fetch_india_signals},
                                                    {"fetch_italy_signals", &fetch_italy_signals}});
  register_provider_module("local_signals_phase4", {{"fetch_poland_signals", &fetch_poland_signals},
                                                    {"fetch_turkey_signals", &fetch_turkey_signals},
                                                    {"fetch_nigeria_signals", &fetch_nigeria_signals},
                                                    {"fetch_indonesia_signals", &fetch_indonesia_signals}});
}

}  // namespace tovrane::trends
