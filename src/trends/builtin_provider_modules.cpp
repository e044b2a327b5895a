// The provider modules compiled into the program. Each module registers its functions here
// by name (see provider_registry.h); nothing is ever loaded from a folder at run time.
#include "trends/provider_registry.h"

namespace tovrane::trends {

void register_builtin_provider_modules() {
  // Country modules add their line here when they are built, for example:
  //   register_provider_module("local_signals_phase1", {{"fetch_uk_signals", &fetch_uk_signals},
  //                                                     {"fetch_canada_signals", &fetch_canada_signals},
  //                                                     {"fetch_australia_signals", &fetch_australia_signals}});
}

}  // namespace tovrane::trends
