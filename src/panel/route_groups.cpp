// The lists of route-group registrations of the web process, in registration order.
// Each area declares `void register_<area>_routes(Router&)` in its own header and adds
// one line to the list where its routes belong.
#include "panel/route_groups.h"

#include "web/app_log.h"
#include "panel/auto_updater.h"
#include "panel/batch_routes.h"
#include "panel/config_routes.h"
#include "panel/express_setup.h"
#include "panel/import_routes.h"
#include "panel/connection_routes.h"
#include "panel/magic_routes.h"
#include "panel/outreach_routes.h"
#include "panel/oauth.h"
#include "web/settings_store.h"
#include "panel/ui_shell.h"
#include "panel/worker_control.h"
#include "advisor/analytics_store.h"
#include "advisor/coach_engine.h"
#include "advisor/grant_finder.h"
#include "advisor/brief_synthesis.h"
#include "advisor/morning_brief_routes.h"
#include "advisor/provider_alerts.h"
#include "advisor/shipping_monitor.h"
#include "intelligence/fred_expanded.h"
#include "intelligence/intel_routes.h"
#include "providers/template_routes.h"
#include "storefront/store_routes.h"
#include "storefront/shopify_theme.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_seo.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "trends/trend_integration.h"
#include "worker/shopify/navigation.h"
#include "panel/product_routes.h"
#include "panel/upload_routes.h"
#include "worker/copy/voice_trainer.h"

namespace tovrane::panel {

using namespace tovrane::web;

ModuleFlags& module_flags() {
  static ModuleFlags flags;
  return flags;
}

void register_optional_route_groups(Router& router) {
  auto& flags = module_flags();
  // Each optional module sets its flag and registers its group here when it is built:
  //   1. sign-in API under /api/auth (flags.sign_in, flags.magic_verify_page)
  //   2. express setup under /express (flags.express_setup)
  //   3. storefront under /store (flags.storefront)
  //   4. Shopify theme optimiser
  //   5. storefront SEO, then the storefront page-view tracking hook
  //   6. checkout
  //   7. expanded economic indicators (given the data directory for its cache)
  //   8. catalogue import under /api/import (flags.catalog_importer)
  //   9. grants under /api/grants (flags.grant_finder)
  // The batch processor's routes register with the page routes (flags.batch_processor).
  register_magic_routes(router);                   // 1
  flags.express_setup = true;
  express_setup::register_express_routes(router);  // 2
  flags.storefront = true;
  storefront::register_storefront_routes(router);     // 3
  storefront::register_theme_routes(router);          // 4
  storefront::register_storefront_seo_routes(router);  // 5
  storefront::register_storefront_tracking(router);
  storefront::register_checkout_routes(router);  // 6
  intelligence::fred_expanded::register_fred_expanded_route(router, shared::get_app_dir());  // 7
  register_import_routes(router);  // 8
  flags.grant_finder = true;
  advisor::register_grant_routes(router);  // 9
}

void register_updater_routes_if_present(Router& router) {
  // The updater registers here, handing its POST routes csrf_protect.
  auto_updater::register_routes(router, [](Handler h) { return csrf_protect(std::move(h)); });
  module_flags().updater = true;
}

void register_extended_providers_if_present(Router& router) {
  // The extended trend providers register here (they add no routes).
  (void)router;
  try {
    trends::register_extended_providers();
    logger()->info("Extended trend providers registered successfully");
  } catch (const std::exception& e) {
    logger()->warn("Failed to register extended trend providers: {}", e.what());
  }
}

void register_all_route_groups(Router& router) {
  // Control panel
  register_settings_routes(router);
  register_config_routes(router);
  register_worker_routes(router);
  register_connection_routes(router);
  register_ui_routes(router);
  // Pipeline
  panel::register_upload_routes(router);
  panel::register_product_routes(router);
  worker::register_voice_routes(router);
  worker::register_shopify_nav_routes(router);
  // Template editors
  providers::register_template_routes(router);
  // Extended trend providers come right after the template editors.
  register_extended_providers_if_present(router);
  // Batch, intelligence, assistant and SMS, analytics, advisor, OAuth and compliance
  // webhooks, morning brief
  register_batch_routes(router);
  // The intelligence routes show the advisor's provider alerts and community trends.
  auto& collaborators = intelligence::intel_collaborators();
  using nlohmann::json;
  collaborators.generate_provider_alerts = [](const json& settings) {
    json out = json::array();
    for (const auto& alert : advisor::generate_provider_alerts(settings)) out.push_back(json::parse(alert.dump()));
    return out;
  };
  collaborators.fetch_community_trends = [](double) {
    auto fetched = advisor::fetch_community_trends(shared::get_app_dir());
    intelligence::CommunityTrends out;
    out.configured = fetched.configured;
    if (fetched.trends) out.trends = json::parse(fetched.trends->dump());
    out.error = fetched.error;
    return out;
  };
  intelligence::register_intelligence_routes(router);
  register_catalog_routes(router);
  register_outreach_routes(router);
  advisor::register_analytics_routes(router);
  advisor::register_coach_routes(router);
  advisor::register_shipping_routes(router);
  register_oauth_routes(router);
  advisor::register_morning_brief_routes(router);
}

}  // namespace tovrane::panel
