#include "providers/registry.h"

#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"

namespace tovrane::providers {

const std::vector<ProviderAdapter>& provider_adapters() {
  static const std::vector<ProviderAdapter> adapters = {
      gelato::adapter(),
      printful::adapter(),
      printify::adapter(),
  };
  return adapters;
}

const ProviderAdapter* find_provider_adapter(const std::string& key) {
  for (const auto& a : provider_adapters())
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace tovrane::providers
