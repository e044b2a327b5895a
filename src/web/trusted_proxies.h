#pragma once
// Which peers of the web process are the reverse proxies in front of it, and how many hops of
// the forwarded headers they vouch for.
//
// TRUSTED_PROXY_HOPS names the hops of X-Forwarded-For that are believed (of X-Forwarded-Proto
// and X-Forwarded-Host, one when any); TRUSTED_PROXY_ADDRESSES names the proxies (addresses or
// CIDR ranges): only their forwarded headers are believed, and the per-address connection cap
// never applies to them. Hosted without these settings, a peer on loopback or a private network
// is the proxy (the hosting platform's, or one the operator runs beside the server): two hops of
// X-Forwarded-For, one of scheme and host, and no connection cap; a public peer's forwarded
// headers are ignored. With the hops named but no addresses, every peer's headers are believed
// and the loopback and private ranges are exempt from the cap. On the desktop without either
// setting no forwarded header is believed and every peer is capped.
#include <string>
#include <vector>

#include "web/router.h"

namespace tovrane::web {

struct TrustedProxies {
  // The hops believed and the peers they are believed from.
  Router::ProxySettings forwarded;
  // Peers never held to the per-address connection cap.
  std::vector<std::string> exempt;
};

// From TRUSTED_PROXY_HOPS and TRUSTED_PROXY_ADDRESSES; `hosted` is the hosted role (the admin
// key set, an account database or a hosting platform).
TrustedProxies trusted_proxies_from_env(bool hosted);

// The loopback and private ranges a proxy beside the server connects from.
const std::vector<std::string>& private_network_ranges();

}  // namespace tovrane::web
