// The one list of route-group registrations of the web process, in registration order.
// Each area declares `void register_<area>_routes(Router&)` in its own header and adds
// one line here.
#include "app/router.h"
#include "app/settings_store.h"

namespace tovrane::app {

void register_all_route_groups(Router& router) { register_settings_routes(router); }

}  // namespace tovrane::app
