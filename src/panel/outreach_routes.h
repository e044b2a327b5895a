#pragma once
// Routes that connect the web application to people outside the control panel: the
// public site's contact relay, the assistant chat, the SMS webhook, send and inbox, and
// the admin route an outside scheduler calls to run onboarding nudges.
#include "web/router.h"

namespace tovrane::panel {

void register_outreach_routes(web::Router& router);

}  // namespace tovrane::panel
