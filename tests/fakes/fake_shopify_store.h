#pragma once
// A fake Shopify store (Admin GraphQL and REST) for the pending sync, the collections and the
// navigation: products appear when the test adds them (as the providers' own Shopify sync
// would), and every product patch, metafield, tag, collection, collect, smart collection and
// menu update is kept so a test can look at the store afterwards. Point "*.myshopify.com" at it.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeShopifyStore : public FakeApi {
 public:
  static constexpr const char* kShop = "art-shop.myshopify.com";

  explicit FakeShopifyStore(std::string token = "shpat_test", std::string api_version = "2026-01");
  ~FakeShopifyStore() override { finish_delayed(); }

  void redirect_shops() { vendor().redirect("*.myshopify.com"); }
  std::string admin(const std::string& rest) const { return prefix_ + rest; }

  // ---- products ----
  long long add_product(const std::string& title, const std::vector<std::string>& tags = {});
  // {id, title, tags, status, product_type, category, metafields: [{id, namespace, key, type, value}]}
  nlohmann::json product(long long id) const;
  // Sets one field of a stored product (body_html, images, published_at, ...).
  void set_product_field(long long id, const std::string& key, const nlohmann::json& value);
  // The value of one metafield of a product ("" when absent).
  std::string metafield(long long product_id, const std::string& ns, const std::string& key) const;

  // ---- collections ----
  long long add_custom_collection(const std::string& title, const std::string& handle,
                                  const std::vector<long long>& members = {});
  std::vector<nlohmann::json> custom_collections() const;  // with "collects": [product ids]
  // A collection whose image address can no longer be fetched.
  void set_stale_image(const std::string& image_url) { stale_image_ = image_url; }
  // Custom collections refuse "collects" inside the creation payload.
  void refuse_collects_in_create(bool refuse) { refuse_collects_ = refuse; }

  long long add_smart_collection(const std::string& title, const std::string& handle, const nlohmann::json& rules);
  std::vector<nlohmann::json> smart_collections() const;

  // ---- navigation ----
  void set_menu(const std::string& handle, const std::string& title, const nlohmann::json& items);
  nlohmann::json menu(const std::string& handle) const;  // {id, title, handle, items}
  void set_menu_user_errors(const nlohmann::json& errors) { menu_errors_ = errors; }

  // ---- themes and their assets (REST themes.json and themes/<id>/assets.json) ----
  // Themes as Shopify lists them: [{id, name, role}, ...].
  void set_themes(const nlohmann::json& themes);
  void set_asset(long long theme_id, const std::string& key, const std::string& value);
  // The text of an asset (nullopt when the theme has no such asset).
  std::optional<std::string> asset(long long theme_id, const std::string& key) const;
  std::vector<std::string> asset_keys(long long theme_id) const;
  // Asset reads, writes and deletions received.
  size_t asset_calls() const;

  // ---- taxonomy ----
  void set_taxonomy(const std::vector<std::pair<std::string, std::string>>& id_and_full_name);
  // The search does not find anything (the whole taxonomy has to be paged).
  void set_taxonomy_search_blind(bool blind) { search_blind_ = blind; }

  // ---- REST orders and cursor paging ----
  // Orders as Shopify keeps them (customer, e-mail, addresses and all); listed oldest first.
  void add_order(const nlohmann::json& order);
  // Records per page of products.json and orders.json (0: the caller's limit, no paging).
  // Further pages are named by a page_info cursor in a Link header, as Shopify does.
  void set_page_size(size_t n) { page_size_ = n; }
  // The orders page with this 1-based number answers `reply` instead.
  void fail_orders_page(int page, Reply reply) { failed_order_pages_[page] = std::move(reply); }

  // ---- files (the Files API: staged upload, fileCreate, then the file's status) ----
  // Staged uploads go to "https://<kStagedHost>/tmp/<n>/<name>"; a created file answers
  // fileStatus UPLOADED and image null, PROCESSING on its first status check, then READY with its
  // permanent address "https://<kCdnHost>/s/files/1/0001/files/<name>", served from then on.
  // Point both hosts at this fake (redirect).
  static constexpr const char* kStagedHost = "shopify-staged-uploads.storage.googleapis.com";
  static constexpr const char* kCdnHost = "cdn.shopify.com";
  // Permanent address -> bytes of every file that became READY.
  std::map<std::string, std::string> ready_files() const;

  // GraphQL operations received, by name: "products", "tagsAdd", "productUpdate",
  // "taxonomy_search", "taxonomy_page", "menus", "menuUpdate", "stagedUploadsCreate",
  // "fileCreate", "file_status", "nodes".
  size_t graphql_count(const std::string& op) const;

 private:
  Reply graphql(const Recorded& rec);
  Reply theme_assets(const Recorded& rec);
  Reply create_collection(const Recorded& rec);
  // The slice [offset, offset + size) of a list, with a Link header when there is more.
  Reply page_of(const Recorded& rec, const std::string& list_name, const nlohmann::json& all, size_t size);
  nlohmann::json product_node(const nlohmann::json& p) const;

  std::string prefix_;
  long long next_id_ = 1000;
  std::map<long long, nlohmann::json> products_;
  std::vector<nlohmann::json> orders_;
  size_t page_size_ = 0;
  std::map<int, Reply> failed_order_pages_;
  std::vector<nlohmann::json> collections_, smart_;
  std::map<std::string, nlohmann::json> menus_;
  nlohmann::json themes_ = nlohmann::json::array();
  std::map<long long, std::map<std::string, std::string>> assets_;
  size_t asset_calls_ = 0;
  std::vector<std::pair<std::string, std::string>> taxonomy_;
  std::map<std::string, size_t> ops_;
  std::string stale_image_;
  bool refuse_collects_ = false, search_blind_ = false;
  nlohmann::json menu_errors_ = nlohmann::json::array();
  size_t staged_count_ = 0;
  std::map<std::string, std::string> staged_;  // staged path -> bytes
  struct File {
    std::string name, staged_path;
    int checks = 0;
  };
  std::map<std::string, File> files_;          // gid -> file
  std::map<std::string, std::string> served_;  // CDN path -> bytes
};

}  // namespace tovrane::testkit
