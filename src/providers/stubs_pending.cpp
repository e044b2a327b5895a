// Placeholder until the Prodigi adapter lands; it answers "not available" and creates nothing.
#include "providers/prodigi.h"

namespace tovrane::providers::prodigi {
nlohmann::json test_connection(const std::string&, bool) {
  return {{"ok", false}, {"error", "Prodigi adapter not available"}};
}
}  // namespace tovrane::providers::prodigi
