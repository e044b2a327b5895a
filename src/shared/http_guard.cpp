/*
 * Sorts IP addresses into named classes, with an empty name for a public one, and supplies what a
 * request check needs around that. address_class parses the text and hands it to v4_class or
 * v6_class; v6_class passes embedded IPv4 addresses back to v4_class, so both families share one
 * set of rules. resolve_host asks an installed resolver first, then the test table, then the
 * system. The role functions decide from environment settings, and account_guard turns their
 * answer into a Guard. resolve_location works on text alone.
 */
#include "shared/http_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared::http {

namespace {

using text::lower;
using text::trim;

// Takes the address in host byte order. The metadata addresses are tested first because wider
// blocks below also hold them: 0xA9FEA9FE lies in 0xA9FE0000/16 and would otherwise come out as
// "link-local".
std::string v4_class(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  // Instance metadata services of the cloud platforms (AWS/GCP/Azure, Alibaba, Oracle).
  if (a == 0xA9FEA9FE || a == 0x646464C8 || a == 0xC00000C0) return "cloud metadata";
  if (in(0x7F000000, 8)) return "loopback";
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "private";
  if (in(0xA9FE0000, 16)) return "link-local";
  if (in(0xE0000000, 4)) return "multicast";
  static const std::pair<uint32_t, int> reserved[] = {{0x00000000, 8},  {0x64400000, 10}, {0xC0000000, 24},
                                                      {0xC0000200, 24}, {0xC0586300, 24}, {0xC6120000, 15},
                                                      {0xC6336400, 24}, {0xCB007100, 24}, {0xF0000000, 4}};
  for (const auto& [net, bits] : reserved)
    if (in(net, bits)) return "reserved";
  return "";
}

uint32_t v4_at(const unsigned char* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

std::string v6_class(const in6_addr& v6) {
  const unsigned char* b = v6.s6_addr;
  static const unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  // Must precede the unique-local test, which would also match the leading 0xfd.
  if (std::equal(b, b + 16, kAwsMetadata)) return "cloud metadata";
  const bool zero10 = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  if (zero10 && b[10] == 0xff && b[11] == 0xff) return v4_class(v4_at(b + 12));  // ::ffff:a.b.c.d
  if (zero10 && b[10] == 0 && b[11] == 0) {
    if (std::all_of(b + 12, b + 15, [](unsigned char c) { return c == 0; }) && b[15] == 1) return "loopback";
    std::string c = v4_class(v4_at(b + 12));  // ::, ::a.b.c.d
    return c.empty() ? "reserved" : c;
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return v4_class(v4_at(b + 12));  // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return v4_class(v4_at(b + 2));                                   // 2002::/16
  if ((b[0] & 0xfe) == 0xfc) return "unique-local";                                                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";                                    // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "private";                                       // fec0::/10
  if (b[0] == 0xff) return "multicast";
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return "reserved";  // documentation
  if (b[0] == 0x01 && b[1] == 0x00 && std::all_of(b + 2, b + 8, [](unsigned char c) { return c == 0; }))
    return "reserved";  // 100::/64 discard
  return "";
}

// ---- resolver ----

std::mutex g_resolver_mu;
// Empty means no override; read and replaced only under g_resolver_mu.
AddressResolver g_resolver;

std::vector<std::string> system_resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup looks the same to the caller as a name without addresses: an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// TOVRANE_TEST_RESOLVE: answers by name, each name's answers given in turn.
struct TestAnswers {
  std::map<std::string, std::vector<std::vector<std::string>>> answers;
  // Lookups made so far per name, which picks the turn to answer with.
  std::map<std::string, std::size_t> asked;
};

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece. Callers
// that don't want them must skip them.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> test_answer(const std::string& host) {
  static std::mutex mu;
  // Built once, on the first lookup that gets this far, so later changes to the variables have no
  // effect in this process.
  static TestAnswers* table = [] {
    auto* t = new TestAnswers();
    if (env_or("TOVRANE_TESTING").empty()) return t;
    for (const auto& item : split(env_or("TOVRANE_TEST_RESOLVE"), ';')) {
      auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      auto& turns = t->answers[lower(trim(item.substr(0, eq)))];
      // "host=" yields one turn without addresses, so the name is listed but resolves to nothing.
      // A name listed twice gets the turns of both items.
      for (const auto& turn : split(item.substr(eq + 1), '|')) {
        std::vector<std::string> addrs;
        for (const auto& a : split(turn, ','))
          if (!a.empty()) addrs.push_back(a);
        turns.push_back(std::move(addrs));
      }
    }
    return t;
  }();
  std::lock_guard lock(mu);
  auto it = table->answers.find(lower(host));
  if (it == table->answers.end() || it->second.empty()) return std::nullopt;
  // With two turns, lookups 0 and 1 take turns 0 and 1, and lookup 2 takes min(2, 1) = 1, the last
  // one again. The lock keeps two threads from taking the same count.
  std::size_t n = table->asked[it->first]++;
  return it->second[std::min(n, it->second.size() - 1)];
}

}  // namespace

// inet_pton accepts only the full dotted form, so "127.1" ends as "reserved" here; ip_literal
// turns such short forms into text this can read.
std::string address_class(const std::string& ip_in) {
  std::string ip = ip_in;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return v4_class(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return v6_class(v6);
  return "reserved";
}

bool is_public_address(const std::string& ip) { return address_class(ip).empty(); }

std::optional<std::string> ip_literal(const std::string& host_in) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {0};
  in6_addr v6{};
  // A colon rules out IPv4 and host names, so "host:80" gives nullopt rather than falling through
  // to the IPv4 reading.
  if (host.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  // The forms inet_aton reads (and URL parsers normalise): dotted with 1 to 4 parts, each
  // decimal, octal (leading 0) or hex (0x).
  bool numeric = std::all_of(host.begin(), host.end(),
                             [](unsigned char c) { return std::isxdigit(c) || c == '.' || c == 'x' || c == 'X'; });
  in_addr v4{};
  if (!numeric || !std::isdigit(static_cast<unsigned char>(host[0])) || inet_aton(host.c_str(), &v4) == 0)
    return std::nullopt;
  inet_ntop(AF_INET, &v4, buf, sizeof buf);
  return std::string(buf);
}

void set_address_resolver(AddressResolver resolver) {
  std::lock_guard lock(g_resolver_mu);
  g_resolver = std::move(resolver);
}

std::vector<std::string> resolve_host(const std::string& host) {
  AddressResolver r;
  {
    // Only the copy is made under the lock; the call runs outside it, so a slow resolver blocks
    // nobody and may itself call set_address_resolver.
    std::lock_guard lock(g_resolver_mu);
    r = g_resolver;
  }
  if (r) return r(host);
  if (auto answer = test_answer(host)) return *answer;
  return system_resolve(host);
}

bool hosted_role() {
  const std::string flag = lower(trim(env_or(kHostedRoleEnv)));
  // An "off" value does not settle the answer: with "0" here and DATABASE_URL set, the process
  // still counts as hosted.
  if (!flag.empty() && flag != "0" && flag != "false" && flag != "no" && flag != "off") return true;
  return !env_or("TOVRANE_API_KEY").empty() || !env_or("DATABASE_URL").empty() || on_railway();
}

bool on_railway() { return !env_or("RAILWAY_ENVIRONMENT").empty() || !env_or("RAILWAY_SERVICE_NAME").empty(); }

bool local_network_allowed() {
  if (hosted_role()) return false;
  const std::string v = lower(trim(env_or("TOVRANE_ALLOW_LOCAL_NETWORK")));
  // Opt-out: an unset variable leaves `v` empty and allows the local network.
  return v != "0" && v != "false" && v != "no" && v != "off";
}

Guard account_guard(bool own_network, bool require_https) {
  Guard g;
  g.allow_private = own_network && local_network_allowed();
  g.require_https = require_https;
  return g;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  // An absolute address (any scheme) stands as it is; the hop check decides on its scheme.
  auto colon = location.find(':');
  // Only a valid scheme before the first colon makes the location absolute; "a/b:c" has a slash
  // there and stays relative.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(location[0])) &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return location;
  auto sep = base.find("://");
  if (sep == std::string::npos) return location;
  const std::string scheme = lower(base.substr(0, sep));
  // The search starts behind "://" so its slashes are not taken for the path. For a base without a
  // path this is npos, and the origin is the whole base.
  auto path_start = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, path_start);
  // Must come before the single-slash test, which would append "//other/p" to the old host instead
  // of switching to the new one.
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = path_start == std::string::npos ? std::string() : base.substr(path_start);
  // "?x" keeps the base's path; "#x" keeps its path and query.
  if (!location.empty() && (location[0] == '?' || location[0] == '#')) {
    // For the path "/a/b?q", "?x" cuts at the query and gives "/a/b?x", while "#x" gives
    // "/a/b?q#x".
    auto cut = path.find_first_of(location[0] == '?' ? "?#" : "#");
    if (cut != std::string::npos) path = path.substr(0, cut);
    return origin + (path.empty() ? "/" : path) + location;
  }
  auto q = path.find_first_of("?#");
  if (q != std::string::npos) path = path.substr(0, q);
  auto slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + path + location;
}

}  // namespace tovrane::shared::http
