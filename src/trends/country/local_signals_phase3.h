#pragma once
// Country providers of Brazil, France, Spain, Mexico, India and Italy: Nager.Date public
// holidays, the country's cultural calendar and one city's Open-Meteo forecast; France adds
// its August warning. Registered as the module "local_signals_phase3".
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "trends/provider_registry.h"

namespace tovrane::trends {

ProviderResult fetch_brazil_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_france_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_spain_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args);
ProviderResult fetch_mexico_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_india_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args);
ProviderResult fetch_italy_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args);

// Country code -> events (the embedded table data/country_signals/local_signals_phase3.json).
const nlohmann::json& PHASE3_CULTURAL_CALENDAR();

}  // namespace tovrane::trends
