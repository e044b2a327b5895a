// Which peers are taken as the proxies in front of the web process, from the deployment's
// settings and the role.
#include "web/trusted_proxies.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>

#include "web/http_gate.h"

namespace tovrane::web {
namespace {

// The trusted proxies with TRUSTED_PROXY_HOPS, TRUSTED_PROXY_ADDRESSES and Railway's
// RAILWAY_ENVIRONMENT as given (nullptr: unset); all are unset again afterwards.
TrustedProxies proxies_with(const char* hops, const char* addresses, bool hosted, const char* railway = nullptr) {
  const std::pair<const char*, const char*> settings[] = {
      {"TRUSTED_PROXY_HOPS", hops}, {"TRUSTED_PROXY_ADDRESSES", addresses}, {"RAILWAY_ENVIRONMENT", railway}};
  for (const auto& [name, value] : settings) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ::unsetenv("RAILWAY_SERVICE_NAME");
  auto out = trusted_proxies_from_env(hosted);
  for (const auto& [name, value] : settings) ::unsetenv(name);
  return out;
}

TEST(TrustedProxies, HostedDefaultsAndExplicitSettings) {
  struct Case {
    const char* what;
    const char* hops;
    const char* addresses;
    bool hosted;
    std::size_t forwarded_for, forwarded_proto;
    // Peers whose forwarded headers are believed / not, exempt from the connection cap / not.
    std::vector<std::string> believed, ignored, exempt, capped;
  } cases[] = {
      {"desktop", nullptr, nullptr, false, 0, 0, {}, {}, {}, {"127.0.0.1", "10.1.2.3"}},
      {"hosted: a proxy on loopback or a private network",
       nullptr,
       nullptr,
       true,
       0,
       1,
       {"127.0.0.1", "10.1.2.3", "192.168.4.5", "172.20.0.3", "100.64.1.1", "::1", "fd00::5", "::ffff:127.0.0.1"},
       {"203.0.113.5", "2001:db8::1"},
       {"127.0.0.1", "10.1.2.3", "::1"},
       {"203.0.113.5", "2001:db8::1"}},
      {"hosted, the proxies named",
       nullptr,
       "192.0.2.1, 198.51.100.0/24",
       true,
       0,
       1,
       {"192.0.2.1", "198.51.100.40"},
       {"127.0.0.1", "10.1.2.3", "192.0.2.2"},
       {"192.0.2.1", "198.51.100.40"},
       {"127.0.0.1", "10.1.2.3"}},
      {"hosted, the hops named",
       "1",
       nullptr,
       true,
       1,
       1,
       {"127.0.0.1", "203.0.113.5"},
       {},
       {"127.0.0.1"},
       {"203.0.113.5"}},
      {"hosted, reached directly", "0", nullptr, true, 0, 0, {}, {}, {"127.0.0.1"}, {"203.0.113.5"}},
      {"desktop, the hops named", "3", nullptr, false, 3, 1, {"203.0.113.5"}, {}, {"10.1.2.3"}, {"203.0.113.5"}},
      {"desktop, both named",
       "1",
       "127.0.0.1",
       false,
       1,
       1,
       {"127.0.0.1"},
       {"127.0.0.2"},
       {"127.0.0.1"},
       {"127.0.0.2"}},
  };
  for (const auto& c : cases) {
    const auto p = proxies_with(c.hops, c.addresses, c.hosted);
    EXPECT_EQ(p.forwarded.forwarded_for, c.forwarded_for) << c.what;
    EXPECT_EQ(p.forwarded.forwarded_proto, c.forwarded_proto) << c.what;
    EXPECT_EQ(p.forwarded.forwarded_host, c.forwarded_proto) << c.what;
    for (const auto& peer : c.believed) EXPECT_TRUE(p.forwarded.trusts(peer)) << c.what << ": " << peer;
    for (const auto& peer : c.ignored) EXPECT_FALSE(p.forwarded.trusts(peer)) << c.what << ": " << peer;
    for (const auto& peer : c.exempt) EXPECT_TRUE(address_matches(peer, p.exempt)) << c.what << ": " << peer;
    for (const auto& peer : c.capped) EXPECT_FALSE(address_matches(peer, p.exempt)) << c.what << ": " << peer;
  }
}

// The client address a request names, as the router reads it with the proxies of a deployment:
// X-Forwarded-For from a peer, one header line per line of `header` (none when null).
std::string client_of(const TrustedProxies& proxies, const std::string& peer, const char* header) {
  Router router;
  router.set_proxy_settings(proxies.forwarded);
  router.get("/ip", [](Request& req, Response& res) { res.text(req.remote_addr()); });
  httplib::Request raw;
  raw.method = "GET";
  raw.path = "/ip";
  raw.remote_addr = peer;
  for (std::string rest = header ? header : ""; header;) {
    const auto end = rest.find('\n');
    raw.headers.emplace("X-Forwarded-For", rest.substr(0, end));
    if (end == std::string::npos) break;
    rest = rest.substr(end + 1);
  }
  httplib::Response res;
  router.handle(raw, res);
  return res.body;
}

TEST(TrustedProxies, TheClientIsTheAddressTheProxiesSawNeverAClientsOwnEntry) {
  struct Deployment {
    const char *hops, *addresses, *railway;
    bool hosted;
  };
  const Deployment hosted{nullptr, nullptr, nullptr, true}, railway{nullptr, nullptr, "production", true},
      one_hop{"1", nullptr, nullptr, true}, two_hops{"2", nullptr, nullptr, true}, no_hops{"0", nullptr, nullptr, true},
      named{nullptr, "192.0.2.1", nullptr, true}, two_named{nullptr, "192.0.2.1, 192.0.2.2", nullptr, true},
      desktop_named{nullptr, "127.0.0.1", nullptr, false}, both{"1", "127.0.0.1", nullptr, true},
      desktop{nullptr, nullptr, nullptr, false};
  struct Case {
    const Deployment& deployment;
    const char *peer, *header, *client, *what;
  } cases[] = {
      // Hosted without settings: read from the end past loopback and private entries.
      {hosted, "127.0.0.1", "198.51.100.7", "198.51.100.7", "one proxy's entry"},
      {hosted, "127.0.0.1", "6.6.6.6, 198.51.100.7", "198.51.100.7", "a client's own entry before it"},
      {hosted, "127.0.0.1", "1.1.1.1, 8.8.8.8,6.6.6.6, 198.51.100.7", "198.51.100.7", "several of its own"},
      {hosted, "10.0.0.2", "6.6.6.6, 198.51.100.7, 10.0.0.3", "198.51.100.7", "two proxies of one's own"},
      {hosted, "127.0.0.1", "6.6.6.6\n198.51.100.7", "198.51.100.7", "the proxy's entry on a line of its own"},
      {hosted, "172.18.0.2", "192.168.1.20", "192.168.1.20", "a client on the private network"},
      {hosted, "127.0.0.1", "192.168.1.20, 10.0.0.5", "10.0.0.5", "every entry private: the last"},
      {hosted, "127.0.0.1", "10.9.9.9, 192.168.1.20", "192.168.1.20", "a private client's own private entry"},
      {hosted, "127.0.0.1", nullptr, "127.0.0.1", "no header"},
      {hosted, "203.0.113.5", "6.6.6.6", "203.0.113.5", "a public peer speaks for itself"},
      // Entries that are not addresses are never a client, and end the reading.
      {hosted, "127.0.0.1", "client.example", "127.0.0.1", "a name"},
      {hosted, "127.0.0.1", "unknown", "127.0.0.1", "unknown"},
      {hosted, "127.0.0.1", "10.1.2", "127.0.0.1", "three parts"},
      {hosted, "127.0.0.1", "1.2.3.4.5", "127.0.0.1", "five parts"},
      {hosted, "127.0.0.1", "256.1.1.1", "127.0.0.1", "out of range"},
      {hosted, "127.0.0.1", "[198.51.100.7]", "127.0.0.1", "a bracketed IPv4"},
      {hosted, "127.0.0.1", "198.51.100.7:http", "127.0.0.1", "a port that is not one"},
      {hosted, "127.0.0.1", "fe80::1%eth0", "127.0.0.1", "a zone"},
      {hosted, "127.0.0.1", "<script>", "127.0.0.1", "markup"},
      {hosted, "127.0.0.1", " , ", "127.0.0.1", "empty entries"},
      {hosted, "127.0.0.1", "x-y, 198.51.100.7", "198.51.100.7", "a client's entry after garbage"},
      {hosted, "127.0.0.1", "6.6.6.6, junk", "127.0.0.1", "garbage after a client's entry"},
      {hosted, "127.0.0.1", "6.6.6.6, junk, 10.0.0.5", "10.0.0.5", "garbage between"},
      // Addresses as proxies write them.
      {hosted, "127.0.0.1", "203.0.113.9:5123", "203.0.113.9", "IPv4 with a port"},
      {hosted, "::1", "2001:db8::7, 2001:DB8:0:0::1", "2001:db8::1", "IPv6"},
      {hosted, "::1", "2001:db8::7, [2001:db8::1]:4431", "2001:db8::1", "IPv6 in brackets with a port"},
      {hosted, "127.0.0.1", "[2001:db8::1]", "2001:db8::1", "IPv6 in brackets"},
      {hosted, "::ffff:127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9", "IPv4 in IPv6"},
      {hosted, "fd00::2", "2001:db8::7, fd00::3", "2001:db8::7", "a private IPv6 proxy"},
      // Railway, from its own environment: its edge's entry and its proxy's, two hops.
      {railway, "100.64.0.3", "198.51.100.7, 34.1.2.3", "198.51.100.7", "Railway"},
      {railway, "100.64.0.3", "6.6.6.6, 198.51.100.7, 34.1.2.3", "198.51.100.7", "Railway, a client's own entry"},
      {railway, "100.64.0.3", "198.51.100.7", "198.51.100.7", "Railway, one entry"},
      {railway, "100.64.0.3", "junk, 34.1.2.3", "34.1.2.3", "Railway, garbage in the hop"},
      // Explicit settings keep their meaning.
      {one_hop, "203.0.113.5", "6.6.6.6, 198.51.100.7", "198.51.100.7", "one hop"},
      {two_hops, "127.0.0.1", "6.6.6.6, 198.51.100.7, 10.0.0.3", "198.51.100.7", "two hops"},
      {two_hops, "127.0.0.1", "6.6.6.6, 198.51.100.7", "6.6.6.6", "two hops named, one proxy"},
      {two_hops, "127.0.0.1", "junk, 198.51.100.7", "198.51.100.7", "two hops, garbage in the hop"},
      {no_hops, "127.0.0.1", "6.6.6.6", "127.0.0.1", "no hops"},
      {named, "192.0.2.1", "6.6.6.6, 10.0.0.9", "10.0.0.9", "the proxy named"},
      {two_named, "192.0.2.1", "6.6.6.6, 198.51.100.7, 192.0.2.2", "198.51.100.7", "two proxies named"},
      {named, "127.0.0.1", "6.6.6.6", "127.0.0.1", "a peer not named"},
      {desktop_named, "127.0.0.1", "6.6.6.6, 198.51.100.7", "198.51.100.7", "the proxy named on the desktop"},
      {both, "127.0.0.1", "6.6.6.6, 198.51.100.7", "198.51.100.7", "hops and proxy named"},
      {desktop, "127.0.0.1", "6.6.6.6", "127.0.0.1", "the desktop"},
  };
  for (const auto& c : cases) {
    const auto& d = c.deployment;
    EXPECT_EQ(client_of(proxies_with(d.hops, d.addresses, d.hosted, d.railway), c.peer, c.header), c.client) << c.what;
  }
}

}  // namespace
}  // namespace tovrane::web
