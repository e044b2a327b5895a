// Which peers are taken as the proxies in front of the web process, from the deployment's
// settings and the role.
#include "web/trusted_proxies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "web/http_gate.h"

namespace tovrane::web {
namespace {

// The trusted proxies with TRUSTED_PROXY_HOPS and TRUSTED_PROXY_ADDRESSES as given (nullptr:
// unset); both are unset again afterwards.
TrustedProxies proxies_with(const char* hops, const char* addresses, bool hosted) {
  for (const auto& [name, value] : {std::pair{"TRUSTED_PROXY_HOPS", hops}, {"TRUSTED_PROXY_ADDRESSES", addresses}}) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  auto out = trusted_proxies_from_env(hosted);
  ::unsetenv("TRUSTED_PROXY_HOPS");
  ::unsetenv("TRUSTED_PROXY_ADDRESSES");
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
       2,
       1,
       {"127.0.0.1", "10.1.2.3", "192.168.4.5", "172.20.0.3", "100.64.1.1", "::1", "fd00::5", "::ffff:127.0.0.1"},
       {"203.0.113.5", "2001:db8::1"},
       {"127.0.0.1", "10.1.2.3", "::1"},
       {"203.0.113.5", "2001:db8::1"}},
      {"hosted, the proxies named",
       nullptr,
       "192.0.2.1, 198.51.100.0/24",
       true,
       2,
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

}  // namespace
}  // namespace tovrane::web
