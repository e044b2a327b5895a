#pragma once
// Route-group registration of the web process and the availability of its optional
// modules. A module that is absent leaves its flag false and its feature off.
#include "web/router.h"

namespace tovrane::panel {

struct ModuleFlags {
  bool sign_in = false;           // magic-link and passkey sign-in API under /api/auth
  bool express_setup = false;     // /express
  bool updater = false;           // self-update routes
  bool storefront = false;        // artist storefronts under /store
  bool batch_processor = false;   // batch runs
  bool grant_finder = false;      // /api/grants
  bool catalog_importer = false;  // /api/import
  // The sign-in module's page-mode magic-link verification (GET /auth/verify).
  web::Handler magic_verify_page;
};

// The one list of route-group registrations, in registration order.
void register_all_route_groups(web::Router& router);

// The process's module flags (filled while the optional groups register).
ModuleFlags& module_flags();

// The optional modules' route groups, in start-up order, each only when its module is
// present (sign-in API, express setup, storefront, theme optimiser, storefront SEO and
// page-view tracking, checkout, economic-data route, catalogue import, grants).
void register_optional_route_groups(web::Router& router);
// The updater's routes (guarded by csrf_protect), when the updater is present.
void register_updater_routes_if_present(web::Router& router);
// The extended trend providers, when present (logged either way).
void register_extended_providers_if_present(web::Router& router);

}  // namespace tovrane::panel
