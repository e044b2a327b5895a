#pragma once
// The store pages a buyer sees (home, product, about, cart), the owner's customiser page,
// their search-engine output (JSON-LD, sitemap) and the custom-CSS sanitiser. Pages are
// whole HTML documents built around one shell that carries the store stylesheet and
// client script inline under the request's nonce.
#include <string>
#include <vector>

#include "storefront/shop_data.h"

namespace tovrane::web {
class Request;
}

namespace tovrane::storefront {

// What a page takes from its request: the full URL (canonical link, JSON-LD), the
// content-security nonce and the page the visitor came from (its Referer, "" when none).
struct PageContext {
  std::string url;
  std::string nonce;
  std::string referer;
};
PageContext page_context(web::Request& req);

// HTML escaping for text and attribute values: & first, then ", < and >.
std::string _esc(const std::string& text);
// The stylesheet-safe form of CSS: dangerous pieces become "/* blocked */".
std::string _sanitize_custom_css(const std::string& css);
// The address when it is http(s), else "" (settings and products never put another
// scheme into href or src).
std::string safe_http_url(const std::string& url);

struct ShellExtras {
  std::string og_image;
  std::string og_description;
  std::string extra_head;
};
std::string _base_html(const PageContext& ctx, const std::string& title, const std::string& body,
                       const StorefrontConfig& config, const ShellExtras& extras = {});

std::string _render_home(const PageContext& ctx, const StorefrontConfig& config,
                         const std::vector<StorefrontProduct>& products);
// The home page in two parts: the product cards (one per product, in order), which depend
// only on the products and the store's address, and the page around given cards.
std::string _home_cards(const StorefrontConfig& config, const std::vector<StorefrontProduct>& products);
std::string _render_home_around(const PageContext& ctx, const StorefrontConfig& config, bool no_products,
                                const std::string& cards);
std::string _render_product(const PageContext& ctx, const StorefrontConfig& config, const StorefrontProduct& product);
std::string _render_about(const PageContext& ctx, const StorefrontConfig& config);
std::string _render_cart(const PageContext& ctx, const StorefrontConfig& config);
// The page of an address that shows nothing (`message`, e.g. "Store not found"): its title,
// the message and a way back: to the store when there is one, else to the previous page.
std::string _render_not_found(const PageContext& ctx, const std::string& message,
                              const StorefrontConfig* store = nullptr);
// The page a browser gets for the customiser of a store when it is not signed in as the
// store's owner: how to get in, and the way back to the shop when it exists.
std::string _render_admin_refused(const PageContext& ctx, const std::string& slug, bool store_exists);
// csrf_token: the token of the request's session, for the page's writes.
std::string _render_admin(const PageContext& ctx, const StorefrontConfig& config,
                          const std::vector<StorefrontProduct>& products, const std::string& csrf_token);

std::string _json_ld_product(const StorefrontProduct& product, const StorefrontConfig& config, const std::string& url);
std::string _json_ld_store(const StorefrontConfig& config, const std::string& url);
// Today's UTC date is used for the store's own lines and products without updated_at.
std::string _generate_sitemap(const StorefrontConfig& config, const std::vector<StorefrontProduct>& products,
                              const std::string& base_url);

// The products a store shows: the Shopify listing for a Shopify-backed store (falling back
// to the catalogue when it fails), else the catalogue's published products.
// Shared, not copied: the catalogue's list is the parse kept for the file's version.
std::shared_ptr<const std::vector<StorefrontProduct>> _get_products(const StorefrontConfig& config);
// The Shopify shop domain of a store: shopify_store, else SHOPIFY_STORE.
std::string shopify_domain_of(const StorefrontConfig& config);
bool uses_shopify(const StorefrontConfig& config);

// The product's public web address, for the footer's "Powered by" link
// (TOVRANE_PRODUCT_URL, default https://tovrane.com).
std::string product_web_address();

}  // namespace tovrane::storefront
