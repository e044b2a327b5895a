/*
 * Builds the table of adapters on first use by calling each module's adapter() once, then serves
 * the whole list or a single entry by key. Lookups walk that same table, so a pointer handed out
 * stays valid for as long as the table lives.
 */
#include "providers/registry.h"

#include "providers/contrado.h"
#include "providers/customcat.h"
#include "providers/etsy.h"
#include "providers/fine_art_america.h"
#include "providers/fourthwall.h"
#include "providers/gelato.h"
#include "providers/lulu_xpress.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "providers/printrove.h"
#include "providers/prodigi.h"
#include "providers/scalablepress.h"
#include "providers/shineon.h"
#include "providers/spod.h"
#include "providers/tpop.h"
#include "providers/woocommerce.h"

namespace tovrane::providers {

const std::vector<ProviderAdapter>& provider_adapters() {
  // A function-local static is initialised once, even with concurrent first callers. The order
  // written here is the order in which callers iterate.
  static const std::vector<ProviderAdapter> adapters = {
      gelato::adapter(),
      printful::adapter(),
      printify::adapter(),
      prodigi::adapter(),
      customcat::adapter(),
      printrove::adapter(),
      scalablepress::adapter(),
      shineon::adapter(),
      etsy::adapter(),
      woocommerce::adapter(),
      lulu_xpress::adapter(),
      spod::adapter(),
      fine_art_america::adapter(),
      fourthwall::adapter(),
      contrado::adapter(),
      tpop::adapter(),
  };
  return adapters;
}

const ProviderAdapter* find_provider_adapter(const std::string& key) {
  // Bound by reference so that the returned address is the table's own element, not that of a loop
  // copy.
  for (const auto& a : provider_adapters())
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace tovrane::providers
