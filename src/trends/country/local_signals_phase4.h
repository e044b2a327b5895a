#pragma once
// Country providers of Poland, Turkey, Nigeria and Indonesia: the Nager.Date mechanism of
// local_signals_phase3 with their own tables and record checks. Registered as the module
// "local_signals_phase4".
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "trends/provider_registry.h"

namespace tovrane::trends {

ProviderResult fetch_poland_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_turkey_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_nigeria_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args);
ProviderResult fetch_indonesia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args);

const nlohmann::json& PHASE4_CULTURAL_CALENDAR();

}  // namespace tovrane::trends
