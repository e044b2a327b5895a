#pragma once
// Fakes of the printers and shops added with the OAuth and storefront adapters: Lulu (its API
// and token endpoint on one host; live and sandbox are two instances), SPOD (its API and a
// separate authorisation host), Fine Art America (the interface the adapter assumes) and
// Fourthwall (Open API, Storefront API and a shop serving its merchant feed). Each checks
// authentication as the vendor does, can be told to fail, and records every request.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_slot_printers.h"

namespace tovrane::testkit {

// The form fields of an application/x-www-form-urlencoded body (a repeated name: its last value).
std::map<std::string, std::string> form_fields(const std::string& body);
// Every name and value in order, repeats included.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& body);

// Issues bearer tokens for one client id and secret; API routes accept only tokens it issued
// and has not revoked.
class FakeTokenIssuer {
 public:
  FakeTokenIssuer(std::string client_id, std::string client_secret, std::string prefix)
      : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)), prefix_(std::move(prefix)) {}
  // `expires_in` of the token replies (nullopt: the key is left out).
  void set_lifetime(std::optional<nlohmann::json> seconds);
  // Every token issued so far stops working (the vendor rotated or revoked them).
  void revoke_all();
  size_t issued() const;
  // The token reply for a form body, or a 401 for other credentials.
  Reply issue(const std::map<std::string, std::string>& form);
  bool valid(const std::string& authorization) const;

 private:
  mutable std::mutex mu_;
  std::string client_id_, client_secret_, prefix_;
  std::optional<nlohmann::json> lifetime_ = nlohmann::json(3600);
  std::set<std::string> live_;
  size_t issued_ = 0;
};

class FakeLulu : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.lulu.com";
  static constexpr const char* kSandboxHost = "api.sandbox.lulu.com";
  static constexpr const char* kTokenPath = "/auth/realms/glasstree/protocol/openid-connect/token";
  FakeLulu(std::string client_id = "lulu-key", std::string client_secret = "lulu-secret");
  FakeTokenIssuer& tokens() { return tokens_; }

 protected:
  bool authorized(const Recorded& rec) const override;

 private:
  FakeTokenIssuer tokens_;
};

class FakeSpod : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.spod.com";
  static constexpr const char* kAuthHost = "auth.spod.com";
  FakeSpod(std::string client_id = "spod-key", std::string client_secret = "spod-secret");
  // Points both hosts at the fakes.
  void redirect_all() const;
  FakeTokenIssuer& tokens() { return tokens_; }
  FakeVendor& auth() { return auth_; }
  // The next cancels answer 409 (the order is in production).
  void set_in_production(bool on);

 protected:
  bool authorized(const Recorded& rec) const override;

 private:
  FakeTokenIssuer tokens_;
  FakeVendor auth_;
  bool in_production_ = false;
};

class FakeFineArtAmerica : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.fineartamerica.com";
  static constexpr const char* kSandboxHost = "sandbox-api.fineartamerica.com";
  explicit FakeFineArtAmerica(std::string api_key = "faa-key");
  size_t orders_made() const { return orders().size(); }

 private:
  std::map<std::string, nlohmann::json> by_idempotency_key_;
};

class FakeFourthwall : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.fourthwall.com";
  static constexpr const char* kStorefrontHost = "storefront-api.fourthwall.com";
  static constexpr const char* kShopHost = "shop.fourthwall.example";
  FakeFourthwall(std::string api_key = "user:pass", std::string storefront_token = "sf-token");
  void redirect_all() const;
  FakeVendor& storefront() { return storefront_; }
  // The shop's merchant feed body (and status).
  void set_feed(const std::string& body, int status = 200);
  FakeVendor& shop() { return shop_; }

 private:
  FakeVendor storefront_;
  FakeVendor shop_;
  std::string storefront_token_;
  std::string feed_ = "<rss/>";
  int feed_status_ = 200;
};

}  // namespace tovrane::testkit
