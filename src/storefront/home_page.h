#pragma once
// The store's home page at any catalogue size: its product cards are rendered once per
// catalogue version (and compressed once, for browsers that take gzip); each request renders
// only the page around them, which carries its own nonce and address.
#include "storefront/shop_data.h"
#include "storefront/store_pages.h"
#include "web/router.h"

namespace tovrane::storefront {

// Answers the home page of the store with its products.
void serve_home_page(const web::Request& req, web::Response& res, const PageContext& ctx,
                     const StorefrontConfig& config, std::shared_ptr<const std::vector<StorefrontProduct>> products);

// True when an Accept-Encoding value takes gzip (named, and not with q=0).
bool accepts_gzip(const std::string& accept_encoding);

// Raw deflate of the bytes, ended by a full flush (the blocks stand alone after any others)
// or, for the last piece, as the stream's final block.
std::string deflate_piece(std::string_view bytes, bool last);

}  // namespace tovrane::storefront
