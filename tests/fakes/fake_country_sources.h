#pragma once
// One fake for every source of the sixteen country providers: UK bank holidays, the Met
// Office forecast, the BBC arts feed, Canada Holidays, Open-Meteo, Calendarific, SerpApi,
// Jikan, the cherry-blossom guide page (with its robots.txt), TMDb, Naver Shopping, Bright
// Sky and Nager.Date. Their paths differ, so one server answers them all; each request
// keeps its original host in X-Forwarded-Host. The default replies are dated around
// 14 December 2026 (holidays at Christmas and on New Year's Day).
#include <map>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"

namespace tovrane::testkit {

class FakeCountrySources {
 public:
  FakeCountrySources();

  void redirect_all() const;
  std::string redirects_env() const;
  static const std::vector<std::string>& hosts();
  // Settings giving every keyed source a (fake) key.
  std::map<std::string, std::string> credentials() const;

  void install_defaults();
  // Every route of one source answers with `reply` (source: "uk_holidays", "met_office",
  // "bbc", "canada", "open_meteo", "calendarific", "serpapi", "jikan", "sakura", "tmdb",
  // "naver", "brightsky", "nager").
  void fail(const std::string& source, const Reply& reply);
  static std::vector<std::string> sources();

  FakeVendor& vendor() { return vendor_; }
  std::vector<Recorded> requests() const { return vendor_.requests(); }
  std::vector<Recorded> requests_to(const std::string& host) const;

 private:
  FakeVendor vendor_;
};

}  // namespace tovrane::testkit
