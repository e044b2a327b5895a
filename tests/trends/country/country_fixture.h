#pragma once
// The country providers against one fake of all their sources, on a fixed clock (noon UTC,
// so the local date is the UTC date in any zone within eleven hours of it). Each test gets its
// own trend cache, installed as the provider call's fetch context.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "fakes/fake_country_sources.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "trends/country/country_common.h"
#include "trends/polite_fetch.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {

class CountryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_spacing();
    fake.redirect_all();
    at(2026, 12, 14);
    use_settings({});
  }
  void TearDown() override {
    scope.reset();
    ctx.reset();
    shared::http::clear_redirects();
  }

  // Noon UTC of the day.
  void at(int y, unsigned m, unsigned d, int hour = 12) {
    using namespace std::chrono;
    clock->set(sys_days{year{y} / month{m} / day{d}} + hours{hour});
  }
  // A fresh fetch context (and trend cache) with the fake's keys plus `extra`; a value ""
  // removes a key.
  void use_settings(std::map<std::string, std::string> extra, bool keys = true) {
    shared::SettingsMap m;
    if (keys) m = fake.credentials();
    m["TOVRANE_TREND_HOST_SPACING_MS"] = "0";
    m["TOVRANE_TREND_GET_RETRIES"] = "0";
    m["TOVRANE_SITE_URL"] = "https://tovrane.example";
    for (auto& [k, v] : extra) {
      if (v.empty())
        m.erase(k);
      else
        m[k] = v;
    }
    scope.reset();
    cache = std::make_shared<TrendCache>(dir.path() / ("trend_cache_" + std::to_string(++generation)));
    ctx = std::make_unique<FetchContext>(cache, 0,
                                         shared::SettingsView::on_base(std::make_shared<shared::SettingsMap>(m)));
    scope = std::make_unique<ScopedFetchContext>(ctx.get());
  }
  ProviderArgs limit(int n) const {
    ProviderArgs a;
    a.limit = n;
    return a;
  }
  static std::vector<std::string> types_of(const std::vector<TrendSignal>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.signal_type);
    return out;
  }
  static const TrendSignal* find_topic(const std::vector<TrendSignal>& s, const std::string& topic) {
    for (const auto& x : s)
      if (x.topic == topic) return &x;
    return nullptr;
  }
  static size_t count_type(const std::vector<TrendSignal>& s, const std::string& type) {
    size_t n = 0;
    for (const auto& x : s) n += x.signal_type == type;
    return n;
  }
  size_t cache_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache->cache_dir()))
      n += e.path().filename().string().find("_signals_") != std::string::npos;
    return n;
  }

  testkit::FakeCountrySources fake;
  testkit::ScopedFakeClock clock;
  testkit::TempDir dir;
  std::shared_ptr<TrendCache> cache;
  std::unique_ptr<FetchContext> ctx;
  std::unique_ptr<ScopedFetchContext> scope;
  int generation = 0;
};

}  // namespace tovrane::trends
