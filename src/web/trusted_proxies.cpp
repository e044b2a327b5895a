#include "web/trusted_proxies.h"

#include <algorithm>
#include <optional>

#include "shared/tovrane_utils.h"
#include "web/text_util.h"

namespace tovrane::web {

namespace {

using text::trim;

// The hops of X-Forwarded-For named in TRUSTED_PROXY_HOPS (at most 16); nothing when unset or
// not a count.
std::optional<std::size_t> named_hops() {
  auto hops = shared::parse_int(trim(shared::env_or("TRUSTED_PROXY_HOPS")));
  if (!hops || *hops < 0) return std::nullopt;
  return static_cast<std::size_t>(std::min<long long>(*hops, 16));
}

// The entries of TRUSTED_PROXY_ADDRESSES (comma-separated, blanks dropped).
std::vector<std::string> named_addresses() {
  std::vector<std::string> out;
  const auto list = trim(shared::env_or("TRUSTED_PROXY_ADDRESSES"));
  std::size_t start = 0;
  while (start < list.size()) {
    auto pos = list.find(',', start);
    if (pos == std::string::npos) pos = list.size();
    auto entry = trim(list.substr(start, pos - start));
    if (!entry.empty()) out.push_back(entry);
    start = pos + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& private_network_ranges() {
  static const std::vector<std::string> ranges = {"10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                                  "127.0.0.0/8", "fc00::/7",      "::1/128"};
  return ranges;
}

TrustedProxies trusted_proxies_from_env(bool hosted) {
  TrustedProxies out;
  const auto hops = named_hops();
  auto& forwarded = out.forwarded;
  if (hops) {
    forwarded.forwarded_for = *hops;
    forwarded.forwarded_proto = forwarded.forwarded_host = std::min<std::size_t>(*hops, 1);
  } else if (hosted) {
    forwarded.forwarded_for = 2;
    forwarded.forwarded_proto = forwarded.forwarded_host = 1;
  }
  auto addresses = named_addresses();
  if (!addresses.empty()) {
    forwarded.proxies = addresses;
    out.exempt = std::move(addresses);
  } else if (hosted || (hops && *hops > 0)) {
    // A proxy named by its hops alone stays believed from every peer, as it always was.
    if (!hops) forwarded.proxies = private_network_ranges();
    out.exempt = private_network_ranges();
  }
  return out;
}

}  // namespace tovrane::web
