// Placeholders until the adapters land; each answers "not available" and creates nothing.
#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "providers/prodigi.h"

namespace tovrane::providers {
namespace gelato {
std::string create_product(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::vector<std::string>&, const std::string&,
                           const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, bool dry_run) {
  if (dry_run) return "dry-run";
  throw GelatoError("Gelato adapter not available");
}
}  // namespace gelato
namespace printful {
nlohmann::json test_connection(const std::string&) { return {{"ok", false}, {"error", "Printful adapter not available"}}; }
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json&, const std::filesystem::path&,
                                                     const nlohmann::json&, const std::vector<std::string>&) {
  return {};
}
}  // namespace printful
namespace printify {
nlohmann::json test_connection(const std::string&) { return {{"ok", false}, {"error", "Printify adapter not available"}}; }
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json&, const std::filesystem::path&,
                                                     const nlohmann::json&, const std::vector<std::string>&) {
  return {};
}
}  // namespace printify
namespace prodigi {
nlohmann::json test_connection(const std::string&, bool) { return {{"ok", false}, {"error", "Prodigi adapter not available"}}; }
}  // namespace prodigi
}  // namespace tovrane::providers
