#pragma once
// Which peers of the web process are the reverse proxies in front of it, how far their
// forwarded headers are believed, and the client address a request's headers then name.
//
// TRUSTED_PROXY_HOPS names the hops of X-Forwarded-For that are believed (of X-Forwarded-Proto
// and X-Forwarded-Host, one when any); TRUSTED_PROXY_ADDRESSES names the proxies (addresses or
// CIDR ranges): only their forwarded headers are believed, and the per-address connection cap
// never applies to them. Hosted without these settings, a peer on loopback or a private network
// is the proxy (one the operator runs beside the server): X-Forwarded-For is read from its end
// past the loopback and private addresses the proxies wrote, to the first other address (a
// client's own entries before it are never believed); one hop of scheme and host, and no
// connection cap; a public peer's forwarded headers are ignored. On Railway (its own
// RAILWAY_ENVIRONMENT or RAILWAY_SERVICE_NAME), whose edge adds an entry of its own, two hops
// are believed instead. With the proxies named but not the hops, X-Forwarded-For is read from
// its end past the named proxies. With the hops named but no addresses, every peer's headers
// are believed and the loopback and private ranges are exempt from the cap. On the desktop
// without either setting no forwarded header is believed and every peer is capped.
//
// An entry of X-Forwarded-For that is not an IP address is never a client: read from the end,
// it ends the walk (no proxy wrote it), and of the hops it is passed over for the next entry a
// proxy wrote.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace tovrane::web {

struct TrustedProxies {
  // The hops believed and the peers they are believed from.
  Router::ProxySettings forwarded;
  // Peers never held to the per-address connection cap.
  std::vector<std::string> exempt;
};

// From TRUSTED_PROXY_HOPS, TRUSTED_PROXY_ADDRESSES and the hosting platform's own variables;
// `hosted` is the hosted role (the admin key set, an account database or a hosting platform).
TrustedProxies trusted_proxies_from_env(bool hosted);

// The loopback and private ranges a proxy beside the server connects from.
const std::vector<std::string>& private_network_ranges();

// An entry of a forwarded header as the IP address it names, as proxies write it: IPv4 or
// IPv6, an IPv4 address with ":port", an IPv6 one in brackets with or without ":port". The
// address in its canonical text (an IPv4-mapped IPv6 address as IPv4); nothing when the entry
// is not an address.
std::optional<std::string> forwarded_address(std::string_view entry);

// The client's address as the proxy settings read the request's X-Forwarded-For from its peer
// (every line of the header, in order); the peer's own address when no forwarded entry is
// believed.
std::string forwarded_client(const httplib::Request& raw, const Router::ProxySettings& proxy);

// The address in CF-Connecting-IP when the request's peer may vouch for it: one of the named
// proxies, or without names a peer on loopback or a private network (Cloudflare's tunnel or
// a proxy beside the server). Nothing otherwise, or when the header names no address. The
// header is a client's own words from anyone else.
std::optional<std::string> cf_connecting_client(const httplib::Request& raw, const Router::ProxySettings& proxy);

}  // namespace tovrane::web
