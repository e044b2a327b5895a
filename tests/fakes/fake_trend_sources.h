#pragma once
// One fake for every public trend source of the global fetchers: Google Trends and Google
// News RSS, YouTube Data API, the Etsy search page (and its robots.txt), the shop's Admin
// API, Eventbrite, Pinterest trends, Reddit, Wikimedia page views, TMDb, Ticketmaster,
// COLOURlovers, Colormind and OMDb. The paths of the sources differ, so one server answers
// them all; each request keeps its original host in X-Forwarded-Host. Replies have the
// shape the services answer with; a test replaces any route with failures.
#include <map>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"

namespace tovrane::testkit {

class FakeTrendSources {
 public:
  static constexpr const char* kShop = "trend-shop.myshopify.com";
  static constexpr const char* kPinterestPath = "/v5/trends/keywords";

  FakeTrendSources();

  // Points every source host (and *.myshopify.com) at this fake.
  void redirect_all() const;
  // "host=base;..." for a child process's TOVRANE_HTTP_REDIRECTS.
  std::string redirects_env() const;
  // The hosts the fetchers call.
  static const std::vector<std::string>& hosts();

  // Settings giving every source a credential (all values are fake).
  std::map<std::string, std::string> credentials() const;
  std::string pinterest_url() const { return "https://api.pinterest.com" + std::string(kPinterestPath); }

  // Routes (method, path pattern) with the default recorded-shape replies.
  void install_defaults();

  FakeVendor& vendor() { return vendor_; }
  std::vector<Recorded> requests() const { return vendor_.requests(); }
  // Requests whose original host was `host`.
  std::vector<Recorded> requests_to(const std::string& host) const;

 private:
  FakeVendor vendor_;
};

}  // namespace tovrane::testkit
