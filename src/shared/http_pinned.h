#pragma once
// GET through the shared session with a pinned connect address and a body cap, for fetches of
// outside addresses that were checked before the call (the website reader's address guard).
#include <cstddef>
#include <string>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::shared::http {

struct PinnedOptions {
  // Connect to this address (an IP literal the caller has checked) instead of resolving the
  // URL's host again; ignored when the vendor-address redirect carries the request. A pinned
  // request shares no DNS cache or connection with other requests.
  std::string connect_address;
  // Or several checked addresses (tried in turn, as a resolved name's would be).
  std::vector<std::string> connect_addresses;
  // Largest reply body kept (0: no cap); a longer body ends the transfer with an error.
  std::size_t max_body_bytes = 0;
};

Response get_pinned(const std::string& url, Options opts, const PinnedOptions& pin);

}  // namespace tovrane::shared::http
