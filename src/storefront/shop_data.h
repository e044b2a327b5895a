#pragma once
// Artist shops on disk: the product and settings records, the slug rule, the shop folder
// under quorvintal_data/storefront/ and the two stores that read and write a shop's
// products.json and config.json.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/file_lock.h"
#include "shared/tovrane_utils.h"
#include "storefront/storefront_templates.h"

namespace tovrane::storefront {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// A slug that fails the slug rule.
struct SlugError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The slug form of any text (ICU: full case mapping, letters and digits of every script).
std::string _slugify(const std::string& text);
// _slugify of the text when that is 2 to 64 code points long; otherwise throws SlugError.
std::string _sanitize_slug(const std::string& slug);
// A new shop's slug must be ASCII (after the compatibility folding of _slugify), so no
// look-alike of another shop's slug (a Cyrillic "а" for a Latin "a") can be registered.
// Shops made before this rule keep working.
inline constexpr const char* kLookAlikeSlug = "Shop slug must use only the letters a-z, digits and hyphens";
bool is_registrable_slug(const std::string& slug);
// The slug, or nothing when it fails the rule.
std::optional<std::string> try_slug(const std::string& slug);

// quorvintal_data/storefront/ in the data directory, and one shop's folder in it (the slug
// must have passed the rule). Nothing is created.
fs::path _data_root();
fs::path _shop_dir(const std::string& slug);

// A lock on a shop's files that holds in this process and across processes: a lock of this
// process (a mutex) and then the lock file in the shop's folder (see shop_file_lock), released
// in the other order.
class ShopLock {
 public:
  ShopLock(std::unique_lock<std::mutex> in_process, std::unique_ptr<shared::FileLock> file)
      : in_process_(std::move(in_process)), file_(std::move(file)) {}
  void unlock() {
    file_.reset();
    if (in_process_.owns_lock()) in_process_.unlock();
  }

 private:
  std::unique_lock<std::mutex> in_process_;
  std::unique_ptr<shared::FileLock> file_;  // declared last: let go of first
};
// The lock file "<shop folder>/.<name>.lock" (the folder is made), locked: any process that
// writes the shop's files of that kind holds it from its read to its replace. Throws
// std::runtime_error when it cannot be opened or locked.
std::unique_ptr<shared::FileLock> shop_file_lock(const std::string& slug, const std::string& name);
// One lock per shop: every read-modify-write of a shop's settings, catalogue and owner files
// holds it (the lock file ".shop.lock").
ShopLock lock_shop(const std::string& slug);

// Which version of a file is on disk (shared::FileStat): every state write replaces the file by
// a rename, so a new write gives a new inode (and usually a new size or time); a write in place
// moves the change time, which nobody can set back (an edit that keeps the size and puts the
// modification time back still differs). Nothing when it is missing.
using FileVersion = shared::FileStat;
std::optional<FileVersion> file_version(const fs::path& path);

// ISO-8601 UTC now with microseconds and "+00:00".
std::string utc_iso_now();
// The same form of another time.
std::string utc_iso_at(std::chrono::system_clock::time_point t);
// A fresh version-4 UUID's first 12 hex digits.
std::string short_uuid_hex();

struct StorefrontProduct {
  std::string id;
  std::string title;
  std::string description;
  double price = 0.0;
  double compare_at_price = 0.0;
  std::string currency = "USD";
  std::vector<std::string> images;
  json variants = json::array();  // free-form objects: id, title, price, available
  std::vector<std::string> tags;
  std::string category;
  std::string artist_name;
  std::string created_at;
  std::string updated_at;
  bool published = true;
  std::string slug;
  std::string seo_title;
  std::string seo_description;
  std::string shopify_product_id;

  // Fills the empty id, times and slug, and gives every variant without an id one: "v" and
  // its position from 1 ("v2"), made unique among the product's variants. The same stored
  // product always reads with the same ids, and a product saved through the catalogue keeps them.
  void apply_rules();
  std::string primary_image() const { return images.empty() ? "" : images.front(); }
  // The id of a variant as text ("" when it has none or it is neither text nor a whole number).
  static std::string variant_id_of(const json& variant);
  // The first variant with the id, or nothing.
  const json* variant(const std::string& variant_id) const;
  // What a variant sells for: its own price (see price_value), or the product's when it has
  // none. Nothing when its price cannot be read: such a size is never sold at another price.
  std::optional<double> variant_price(const json& variant) const;
  // A variant's name for messages: its title, else its id.
  static std::string variant_name(const json& variant);
  ordered_json to_json() const;
  // From the keys that name fields; values of the wrong type are taken as their defaults,
  // so stored data never breaks a page. The rules are applied.
  static StorefrontProduct from_json(const json& j);
};

// The default accent: prices, links and buttons (white text) at 5:1 on the default white
// background. In the dark theme a store with the default accent uses DEFAULT_ACCENT_DARK with
// dark button text instead. LEGACY_DEFAULT_ACCENT, the earlier default (2.2:1 on white),
// stored by shops created before, reads as the default.
inline constexpr std::string_view DEFAULT_ACCENT = "#8a6a2f";
inline constexpr std::string_view DEFAULT_ACCENT_DARK = "#d4b57a";
inline constexpr std::string_view LEGACY_DEFAULT_ACCENT = "#c9a96e";

struct StorefrontConfig {
  std::string shop_name = "My Art Store";
  std::string shop_slug;
  std::string tagline;
  std::string logo_url;
  std::string hero_image;
  std::string about_text;
  std::string contact_email;
  ordered_json social_links = ordered_json::object();  // platform -> URL, stored order
  std::string custom_domain;
  std::string color_primary = "#1a1a1a";
  std::string color_secondary = "#f5f5f0";
  std::string color_accent = std::string(DEFAULT_ACCENT);
  std::string color_background = "#ffffff";
  std::string color_text = "#1a1a1a";
  std::string color_muted = "#6b6b6b";
  std::string font_choice = "modern";
  std::string layout_style = "grid";
  std::string custom_css;
  bool pro_tier = false;
  std::string backend = "standalone";
  std::string shopify_store;
  std::string shopify_storefront_token;
  std::string stripe_publishable_key;
  std::string stripe_secret_key;  // never written to config.json
  std::string created_at;
  std::string updated_at;

  void apply_rules();
  const FontPreset& font() const { return font_preset(font_choice); }
  // All fields but stripe_secret_key, in file order.
  ordered_json to_json() const;
  static StorefrontConfig from_json(const json& j);
};

// The field whose value has the wrong type for its record ("" when all are fine). Keys
// that name no field are ignored.
std::string invalid_product_field(const json& fields);
// A price as a product or one of its sizes may hold it: a JSON number, or text that is a plain
// decimal number ("95", "95.00"), finite and not negative. Nothing for anything else ("$95.00",
// "95,00", "1e3", "").
std::optional<double> price_value(const json& v);
// The first size of a variants list whose price is set but is no price (see price_value), as
// the reason to refuse the list; "" when every size's price reads.
std::string invalid_variant_price(const json& variants);
std::string invalid_config_field(const json& fields);

// A shop's catalogue is bounded: at most TOVRANE_SHOP_MAX_PRODUCTS products (default
// kDefaultShopMaxProducts) and TOVRANE_SHOP_CATALOG_MB megabytes of products.json (default
// kDefaultShopCatalogMb), since the file is read by every store page and written whole on
// each change. An addition past either, or a change that grows the file past the bytes, is
// refused with CatalogFull and writes nothing; a delete, or a change that does not grow the
// file, always passes, so a catalogue larger than the limits can still be made smaller.
inline constexpr long long kDefaultShopMaxProducts = 2000;
inline constexpr long long kDefaultShopCatalogMb = 16;
struct CatalogLimits {
  long long max_products = kDefaultShopMaxProducts;
  long long max_bytes = kDefaultShopCatalogMb * 1024 * 1024;
};
CatalogLimits catalog_limits();
// A catalogue write refused at its limit; what() is the reason for the shop's owner.
struct CatalogFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes a shop file whole (2-space indent, non-ASCII escaped) through the one atomic
// writer; throws on failure. With `max_bytes`, a text longer than that and longer than the
// file it replaces is refused with CatalogFull, and nothing is written.
void write_shop_file(const fs::path& path, const ordered_json& value, long long max_bytes = 0);
// Reads a shop file for a read-modify-write: a file that exists but cannot be read or
// parsed, or holds the wrong kind of value, is moved aside first (and logged), so a write
// never replaces the artist's data by less. Absent or moved aside: nothing.
std::optional<json> read_for_write(const fs::path& path, bool want_array);

class StorefrontCatalog {
 public:
  explicit StorefrontCatalog(const std::string& shop_slug);  // throws SlugError
  const std::string& slug() const { return slug_; }

  std::vector<StorefrontProduct> list_products(bool published_only = false) const;
  // The published products of the parse kept for the file's version, shared rather than
  // copied (store pages read it; nobody changes it).
  std::shared_ptr<const std::vector<StorefrontProduct>> published_products() const;
  std::optional<StorefrontProduct> get_product(const std::string& product_id) const;
  std::optional<StorefrontProduct> get_product_by_slug(const std::string& slug) const;
  StorefrontProduct add_product(StorefrontProduct product);
  std::optional<StorefrontProduct> update_product(const std::string& product_id, const json& updates);
  bool delete_product(const std::string& product_id);
  size_t product_count() const;
  std::vector<StorefrontProduct> search(const std::string& query) const;

  json _load_raw() const;
  // Writes the list; with `max_bytes`, as write_shop_file refuses a file grown past it.
  void _save_raw(const json& list, long long max_bytes = 0);

 private:
  std::string slug_;
  fs::path path_;
};

// The parse of one version of a products.json: the products in file order, the published
// ones, and the first product of each slug and id.
struct CatalogSnapshot {
  std::optional<FileVersion> version;
  bool parsed = true;  // false: the file could not be read as a list (it shows as empty)
  std::vector<StorefrontProduct> products;
  std::shared_ptr<const std::vector<StorefrontProduct>> published;
  std::map<std::string, size_t> by_slug, by_id;
};

class StorefrontConfigManager {
 public:
  explicit StorefrontConfigManager(const std::string& shop_slug);  // throws SlugError
  const std::string& slug() const { return slug_; }

  StorefrontConfig load();
  void save(StorefrontConfig& cfg);
  StorefrontConfig update(const json& updates);
  bool exists() const;

 private:
  // load() without the lock (callers hold it).
  StorefrontConfig load_locked();
  // The record of config.json's text (defaults when it could not be read or is not an object).
  StorefrontConfig parsed(const std::optional<std::string>& text) const;
  std::string slug_;
  fs::path path_;
};

StorefrontConfig create_storefront(const std::string& shop_name, const std::optional<std::string>& shop_slug = {},
                                   const std::string& artist_name = "", const std::string& contact_email = "",
                                   const std::string& tagline = "");
json list_storefronts();

}  // namespace tovrane::storefront
