/*
 * Checks the guard that keeps HTTP requests away from internal addresses, from the address
 * classifier and literal reader up to whole requests. The request tests use two local listeners:
 * one is reached under a vendor's host name, the other plays an internal service whose request log
 * shows whether it was contacted. The fixture's own resolver answers name lookups from a table and
 * counts them, so the results do not depend on real DNS. Redirects and resolver are set through
 * free functions and outlive a single request, so the teardown resets both.
 */
#include "shared/http_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"
#include "shared/http_client.h"

namespace tovrane::shared::http {
namespace {

using testkit::FakeVendor;
using testkit::Reply;

TEST(AddressClass, NamesEveryInternalClassAndPassesPublicAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "loopback"},
      {"127.9.9.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"[::ffff:7f00:1]", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"192.168.1.1", "private"},
      {"::ffff:10.0.0.1", "private"},
      {"169.254.1.1", "link-local"},
      {"fe80::1", "link-local"},
      {"fd00::1", "unique-local"},
      {"224.0.0.1", "multicast"},
      {"ff02::1", "multicast"},
      {"169.254.169.254", "cloud metadata"},
      {"::ffff:169.254.169.254", "cloud metadata"},
      {"fd00:ec2::254", "cloud metadata"},
      {"100.100.100.200", "cloud metadata"},
      {"0.0.0.0", "reserved"},
      {"100.64.0.1", "reserved"},
      {"255.255.255.255", "reserved"},
      {"::", "reserved"},
      {"64:ff9b::a00:1", "private"},
      {"2002:7f00:1::", "loopback"},
      {"not-an-ip", "reserved"},
      {"93.184.216.34", ""},
      {"8.8.8.8", ""},
      {"2606:4700::1111", ""},
      {"::ffff:93.184.216.34", ""},
  };
  for (const auto& [ip, cls] : cases) EXPECT_EQ(address_class(ip), cls) << ip;
}

TEST(IpLiteral, ReadsEveryFormAnAddressParserAccepts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"[::1]", "::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  for (const auto& [host, ip] : cases) EXPECT_EQ(ip_literal(host).value_or("(name)"), ip) << host;
  // Hex digits count as a number only after 0x, so deadbeef remains a name to be looked up, and so
  // does 1e100.net.
  for (const char* name : {"shop.example", "deadbeef", "cafe.example", "1e100.net", ""})
    EXPECT_FALSE(ip_literal(name)) << name;
}

// A guarded request through a fake that stands for a vendor host, with a second listener
// standing for an internal service that must never be reached.
class GuardedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.redirect("shop.example");
    // Names missing from the table get an empty list, which the guard reports as a name that does
    // not resolve.
    set_address_resolver([this](const std::string& host) -> std::vector<std::string> {
      ++lookups_[host];
      // The count was raised just above, so 1 means the first lookup. Later lookups give another
      // address, which would show up if the guard checked one answer and connected to another.
      if (host == "flip.example") return {lookups_[host] == 1 ? "127.0.0.1" : "127.0.0.2"};
      auto it = dns_.find(host);
      return it == dns_.end() ? std::vector<std::string>{} : it->second;
    });
    // The unusual status and body make an answer from this listener easy to tell from an expected
    // one.
    internal_.set_default(Reply::text("INTERNAL-ONLY instance-role-credentials=secret", 418));
  }
  void TearDown() override {
    // The resolver captures this, so it has to be removed before the fixture is destroyed.
    set_address_resolver(nullptr);
    clear_redirects();
  }
  std::string internal(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(internal_.port()) + "/internal-meta";
  }
  // Points /start at the given location and fetches it through the vendor host, so the address
  // under test is always the second hop. Retries are off, which leaves one attempt per call.
  Response get_via_redirect(const std::string& location, const Guard& guard = {}) {
    Reply hop = Reply::status_only(302);
    hop.headers["Location"] = location;
    site_.on("GET", "/start", hop);
    Options o;
    o.max_retries = 0;
    o.timeout = 10;
    o.guard = guard;
    return get("https://shop.example/start", o);
  }

  FakeVendor site_, internal_;
  // The second name has a public and a private address: a single internal address among the
  // answers is enough to refuse the name.
  std::map<std::string, std::vector<std::string>> dns_ = {{"loopback.example", {"127.0.0.1"}},
                                                          {"mixed.example", {"93.184.216.34", "10.0.0.1"}}};
  std::map<std::string, int> lookups_;
};

TEST_F(GuardedRequest, RefusesEveryRedirectIntoAnInternalAddressWithoutAskingIt) {
  const std::string port = std::to_string(internal_.port());
  // The error names the host as written and, where the checked address differs from that text,
  // adds the address after an equals sign, as in 2130706433 = 127.0.0.1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {internal("127.0.0.1"), "refused: address is loopback (127.0.0.1)"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x",
       "refused: address is loopback ([::ffff:127.0.0.1] = ::ffff:127.0.0.1)"},
      {"http://2130706433:" + port + "/x", "refused: address is loopback (2130706433 = 127.0.0.1)"},
      {"http://0177.0.0.1:" + port + "/x", "refused: address is loopback (0177.0.0.1 = 127.0.0.1)"},
      {internal("loopback.example"), "refused: address is loopback (loopback.example = 127.0.0.1)"},
      {internal("mixed.example"), "refused: address is private (mixed.example = 10.0.0.1)"},
      {"http://169.254.169.254/latest/meta-data/", "refused: address is cloud metadata (169.254.169.254)"},
      {internal("nowhere.example"), "refused: nowhere.example does not resolve"},
      {"file:///etc/passwd", "refused: only http and https addresses are fetched"},
  };
  for (const auto& [location, error] : cases) {
    auto r = get_via_redirect(location);
    EXPECT_EQ(r.status, 0) << location;
    // Status 0 is also what a network failure gives; the refused flag tells the two apart.
    EXPECT_TRUE(r.refused) << location;
    EXPECT_EQ(r.error, error) << location;
  }
  EXPECT_TRUE(internal_.requests().empty());
  // A literal first hop is refused the same way.
  Options o;
  // A default Guard switches the checks on, with private addresses refused.
  o.guard = Guard{};
  auto first = get(internal("127.0.0.1"), o);
  EXPECT_EQ(first.error, "refused: address is loopback (127.0.0.1)");
  EXPECT_TRUE(internal_.requests().empty());
}

TEST_F(GuardedRequest, ResolvesEachHopOnceAndConnectsOnlyToTheCheckedAddress) {
  // The artist's own network allowed: the first answer (127.0.0.1, where the listener is) is
  // the one connected to; the name's later answer (127.0.0.2) is never asked for or used.
  internal_.on("GET", "/internal-meta", Reply::text("own server"));
  Guard own_network;
  own_network.allow_private = true;
  auto r = get_via_redirect(internal("flip.example"), own_network);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "own server");
  EXPECT_EQ(lookups_["flip.example"], 1);
  // Uses count because operator[] would insert the missing name with a zero.
  EXPECT_EQ(lookups_.count("shop.example"), 0u);  // a redirected vendor address is not looked up
  // The reported address is that of the last hop and keeps the host name, not the numeric address
  // connected to.
  EXPECT_EQ(r.url, internal("flip.example"));
}

TEST_F(GuardedRequest, DropsCredentialsLeavingTheOriginAndStopsAfterFiveRedirects) {
  internal_.on("GET", "/internal-meta", Reply::text("ok"));
  Reply hop = Reply::status_only(302);
  hop.headers["Location"] = internal("127.0.0.1");
  site_.on("GET", "/start", hop);
  Options o;
  o.max_retries = 0;
  o.headers["Authorization"] = "Bearer account-key";
  o.userpwd = "ck:cs";
  o.guard = Guard();
  o.guard->allow_private = true;
  auto r = get("https://shop.example/start", o);
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_FALSE(site_.requests()[0].header("authorization").empty());
  ASSERT_EQ(internal_.requests().size(), 1u);
  // The redirect leads from shop.example to another host, so neither the header nor the user and
  // password may go along; an absent header reads as an empty string.
  EXPECT_EQ(internal_.requests()[0].header("authorization"), "");

  Reply loop = Reply::status_only(302);
  // A relative location stays on the same host, so only the redirect limit can end this chain.
  loop.headers["Location"] = "/loop";
  site_.on("GET", "/loop", loop);
  auto looped = get("https://shop.example/loop", o);
  EXPECT_EQ(looped.error, "refused: more than 5 redirects");
  // The first request plus five followed redirects make 6; the redirect in the sixth reply is the
  // one refused.
  EXPECT_EQ(site_.count("GET", "/loop"), 6u);
}

TEST_F(GuardedRequest, HttpsHostsAndBodyCap) {
  Options o;
  o.max_retries = 0;
  // Scheme and host are judged by the address the caller asked for, even though shop.example is
  // served by a local fake.
  o.guard = Guard::https_only();
  EXPECT_EQ(get("http://shop.example/x", o).error, "refused: address must use https (shop.example)");
  o.guard = Guard::vendor_hosts({"discord.com"});
  EXPECT_EQ(get("https://shop.example/x", o).error, "refused: shop.example is not an address of this service");

  site_.on("GET", "/big", Reply::text(std::string(5000, 'x')));
  o.guard = Guard::capped(1000);
  auto capped = get("https://shop.example/big", o);
  // A reply over the cap is a failed call with status 0, not a shortened body; the same 5000 bytes
  // pass below under a default guard.
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(capped.error, "reply larger than 1000 bytes");
  o.guard = Guard{};
  EXPECT_EQ(get("https://shop.example/big", o).body.size(), 5000u);
}

TEST(AccountGuard, PrivateAddressesOnlyOnTheDesktopWithTheSetting) {
  // The test process runs without the hosted role's variables.
  EXPECT_FALSE(hosted_role());
  EXPECT_TRUE(account_guard(true).allow_private);
  EXPECT_FALSE(account_guard(false).allow_private);
  // The second argument asks for https, independently of the setting for private addresses.
  EXPECT_TRUE(account_guard(false, true).require_https);
}

TEST(ResolveLocation, ReadsRelativeAndAbsoluteLocations) {
  // A leading slash replaces the whole path, while a bare z replaces only what follows the last
  // slash, so /x/y becomes /x/z. The base's query is dropped in both cases.
  EXPECT_EQ(resolve_location("https://a.example/x/y?q", "/z"), "https://a.example/z");
  EXPECT_EQ(resolve_location("https://a.example/x/y?q", "z"), "https://a.example/x/z");
  EXPECT_EQ(resolve_location("https://a.example", "z"), "https://a.example/z");
  // Two leading slashes name a new host and take over only the scheme of the base.
  EXPECT_EQ(resolve_location("https://a.example/x", "//b.example/w"), "https://b.example/w");
  // The scheme is recognised in any letter case, and an absolute location is returned as it was
  // written.
  EXPECT_EQ(resolve_location("https://a.example/x", "HTTP://c.example/"), "HTTP://c.example/");
  // A query or a fragment alone keeps the base's path (and, for a fragment, its query).
  EXPECT_EQ(resolve_location("https://a.example/x/y?q#f", "?n"), "https://a.example/x/y?n");
  EXPECT_EQ(resolve_location("https://a.example/x/y?q#f", "#g"), "https://a.example/x/y?q#g");
  // A base without a path is treated as having the path /.
  EXPECT_EQ(resolve_location("https://a.example", "?n"), "https://a.example/?n");
}

}  // namespace
}  // namespace tovrane::shared::http
