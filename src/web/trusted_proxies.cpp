#include "web/trusted_proxies.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <optional>

#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"
#include "web/http_gate.h"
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
  std::vector<std::string> out = text::split_list(shared::env_or("TRUSTED_PROXY_ADDRESSES"));
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// Every line of the header, in the order sent, as one list of its entries (blanks trimmed).
std::vector<std::string> header_entries(const httplib::Request& raw, const char* name) {
  std::vector<std::string> out;
  const auto lines = raw.get_header_value_count(name);
  for (std::size_t i = 0; i < lines; ++i) {
    auto entries = text::split_list(raw.get_header_value(name, i));
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

// The entry a proxy's peer names, found in the list from the end past the proxies themselves.
std::optional<std::string> walked_client(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& proxies) {
  std::optional<std::string> nearest;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto address = forwarded_address(*it);
    if (!address) break;  // no proxy wrote it: what comes before it is the client's own
    if (!nearest) nearest = address;
    if (!address_matches(*address, proxies)) return address;
  }
  return nearest;
}

// The entry the outermost of `hops` proxies wrote (with fewer entries, the first); an entry
// that is no address is passed over for the next one, written by a proxy nearer the server.
std::optional<std::string> hop_client(const std::vector<std::string>& entries, std::size_t hops) {
  const std::size_t first = entries.size() < hops ? 0 : entries.size() - hops;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (auto address = forwarded_address(entries[i])) return address;
  }
  return std::nullopt;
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
  auto addresses = named_addresses();
  auto& forwarded = out.forwarded;
  if (hops) {
    forwarded.forwarded_for = *hops;
    forwarded.forwarded_proto = forwarded.forwarded_host = std::min<std::size_t>(*hops, 1);
  } else if (hosted && shared::http::on_railway()) {  // Railway's edge adds an entry before its proxy
    forwarded.forwarded_for = 2;
    forwarded.forwarded_proto = forwarded.forwarded_host = 1;
  } else if (hosted || !addresses.empty()) {
    forwarded.walk_past_proxies = true;
    forwarded.forwarded_proto = forwarded.forwarded_host = 1;
  }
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

std::optional<std::string> forwarded_address(std::string_view entry) {
  auto text = trim(std::string(entry));
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (!text.empty() && text.front() == '[') {
    // "[v6]" or "[v6]:port"
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (!rest.empty() &&
        (rest[0] != ':' || rest.size() == 1 || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return std::nullopt;
    text = text.substr(1, close - 1);
    if (text.find(':') == std::string::npos) return std::nullopt;  // IPv4 is never bracketed
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // "v4:port"
    const auto port = text.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    text = text.substr(0, colon);
  }
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
    return std::string(::inet_ntop(AF_INET, bytes, canonical, sizeof canonical));
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes))
    return std::string(::inet_ntop(AF_INET, bytes + 12, canonical, sizeof canonical));
  return std::string(::inet_ntop(AF_INET6, bytes, canonical, sizeof canonical));
}

std::string forwarded_client(const httplib::Request& raw, const Router::ProxySettings& proxy) {
  if (!proxy.trusts(raw.remote_addr)) return raw.remote_addr;
  std::optional<std::string> client;
  if (proxy.walk_past_proxies) {
    client = walked_client(header_entries(raw, "X-Forwarded-For"), proxy.proxies);
  } else if (proxy.forwarded_for > 0) {
    client = hop_client(header_entries(raw, "X-Forwarded-For"), proxy.forwarded_for);
  }
  return client.value_or(raw.remote_addr);
}

std::optional<std::string> cf_connecting_client(const httplib::Request& raw, const Router::ProxySettings& proxy) {
  if (!raw.has_header("CF-Connecting-IP")) return std::nullopt;
  const auto& vouching = proxy.proxies.empty() ? private_network_ranges() : proxy.proxies;
  if (!address_matches(raw.remote_addr, vouching)) return std::nullopt;
  return forwarded_address(raw.get_header_value("CF-Connecting-IP"));
}

}  // namespace tovrane::web
