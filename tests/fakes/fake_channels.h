#pragma once
// Fakes of the two sales channels and of a public artwork host:
//   - Etsy's Open API v3 (Bearer token and x-api-key "keystring:shared_secret" on every request):
//     shops, shipping profiles, draft listings and publishing (form bodies), image and file
//     uploads (multipart, a file with its name);
//   - a WooCommerce site (Basic key pair) with its WordPress media library (Basic application
//     password, raw body): system status, categories, products;
//   - an artwork host answering HEAD for the addresses it holds (redirects included).
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeEtsy : public FakeApi {
 public:
  static constexpr const char* kHost = "openapi.etsy.com";
  FakeEtsy(std::string token = "etsy-token", std::string api_key = "etsy-app-key:etsy-secret",
           std::string shop_id = "31337");
  // Listings made (the create form with listing_type in place of type, listing_id, state,
  // images, files).
  std::vector<nlohmann::json> listings() const;
  // Publishing answers this state (default "active").
  void set_publish_state(const std::string& state);

 private:
  Reply create(const Recorded& rec);
  Reply listing_route(const Recorded& rec);
  std::string api_key_, shop_id_, publish_state_ = "active";
  std::vector<nlohmann::json> listings_;
  long long next_id_ = 700001;
};

class FakeWooSite : public FakeApi {
 public:
  FakeWooSite(std::string consumer_key = "ck_test", std::string consumer_secret = "cs_test",
              std::string wp_user = "artist", std::string wp_password = "app pass word");
  std::vector<nlohmann::json> products() const;
  std::vector<nlohmann::json> categories() const;
  // Media uploaded: {file_name, content_type, size, id}.
  std::vector<nlohmann::json> media() const;
  void add_category(const std::string& name);

 private:
  std::string media_auth_;
  std::vector<nlohmann::json> products_, categories_, media_;
  long long next_id_ = 100;
};

class FakeArtworkHost {
 public:
  FakeArtworkHost();
  FakeVendor& vendor() { return vendor_; }
  std::string url(const std::string& path) const { return vendor_.base_url() + path; }
  size_t heads(const std::string& path) const { return vendor_.count("HEAD", path); }

 private:
  FakeVendor vendor_;
};

}  // namespace tovrane::testkit
