#pragma once
// The outbound guard: how the shared session treats an address that an account, an imported
// file or a vendor's reply chooses (Options::guard).
//
// For each hop of such a request:
//   - the vendor-address redirect (local fakes) is applied first and its target trusted;
//   - otherwise the host is resolved once (an IP literal in any form is read as the address
//     it names), every address is checked, and the connection is pinned to the checked
//     address (no proxy, no second lookup, no shared connection);
//   - redirects are followed by the guard itself, at most kMaxGuardedHops of them, each
//     checked as a first hop is; credentials are dropped when a redirect leaves the origin;
//   - the reply body is capped.
// A refused hop gives a reply with status 0, `refused` set and an error naming the refused
// address class ("refused: address is private (intranet.example)"); a refused hop's reply is
// never read.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::shared::http {

inline constexpr int kMaxGuardedHops = 5;                          // redirects followed
inline constexpr std::size_t kGuardedBodyCap = 32u * 1024 * 1024;  // in-memory replies

// The class of an IP address that is not reachable from the outside: "loopback", "private",
// "link-local", "unique-local", "multicast", "cloud metadata" or "reserved" (this network,
// shared address space, documentation, benchmarking, broadcast, other reserved blocks);
// "" for a public address. IPv4-mapped, NAT64 and 6to4 IPv6 forms are judged by their IPv4
// address. Text that is no IP address is "reserved".
std::string address_class(const std::string& ip);
bool is_public_address(const std::string& ip);

// The address an IP literal names in its usual text form (IPv4 also in decimal, octal, hex
// and short forms such as "2130706433", "0177.0.0.1" or "127.1"; IPv6 with or without
// brackets); nullopt for a host name.
std::optional<std::string> ip_literal(const std::string& host);

// Host name to its addresses (IPv4 and IPv6 literals), consulted once per guarded hop.
// Tests replace it; nullptr restores the system resolver. With TOVRANE_TESTING set, the
// environment variable TOVRANE_TEST_RESOLVE ("host=addr,addr|addr;host2=addr") answers for
// the names it lists in every process: answers separated by "|" are given in turn, the last
// one from then on.
using AddressResolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_address_resolver(AddressResolver resolver);
std::vector<std::string> resolve_host(const std::string& host);

// Set to "1" in the environment of a child the hosted web process starts (an account's
// worker, a batch run): the child holds no admin key or database address to tell by.
inline constexpr const char* kHostedRoleEnv = "TOVRANE_HOSTED";
// The hosted role of this process: TOVRANE_HOSTED, the sign-in gate's admin key, the account
// database or the hosting platform is set.
bool hosted_role();
// Deployed on Railway, told by the variables it sets in its deployments.
bool on_railway();
// Whether addresses an account sets may point into the artist's own network (a NAS, a local
// shop or model server): on the desktop unless TOVRANE_ALLOW_LOCAL_NETWORK is "0", "false" or
// "no"; always false in the hosted role.
bool local_network_allowed();

// The guard for an address an account sets: private addresses only where the artist's own
// network is the point (`own_network`) and local_network_allowed().
Guard account_guard(bool own_network = false, bool require_https = false);

// A redirect's Location read against the address that answered.
std::string resolve_location(const std::string& base, const std::string& location);

}  // namespace tovrane::shared::http
