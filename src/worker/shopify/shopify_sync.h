#pragma once
// The pending Shopify sync: on every tick of the worker loop, find the products of each
// queued drop that have appeared in Shopify, complete them (draft status, product type,
// metafields, taxonomy, tags), create the artwork's collection when all are there or a
// timeout passes, announce the drop once, rebuild the store navigation and drop the record.
#include <functional>
#include <map>
#include <string>

#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"

namespace tovrane::worker {

// One tick of the sync. Does nothing with an empty queue, in a dry run or without Shopify.
void process_pending();

// "complete", "hard_timeout", "soft_timeout", "sync_timeout" or "waiting" at the given time.
std::string _pending_item_state(const PendingArtworkSync& record, double now);

// A product belongs to the drop titled `title` when its title is the title, or the title
// followed by " | " or "|".
bool title_matches_drop(const std::string& product_title, const std::string& title);

// The products of the look-up that are this drop's: matched by title, never another drop's (by
// the "drop:" tag that names a product's drop, the "src:" tag the drop stages put on every
// product, the products other drops already took, and, for untagged products of drops sharing
// a title, the oldest drop that still waits for products).
std::map<long long, ShopifyProduct> products_of_drop(const PendingRecordPtr& record,
                                                     const std::map<long long, ShopifyProduct>& found,
                                                     const std::vector<PendingRecordPtr>& queue);

// The first created template whose slug, lower-cased name or hyphenated name occurs in the
// product's lower-cased tag string; "" when none does.
std::string _match_template_for_product(const PendingArtworkSync& record, const std::string& tag_string);

// Completes the drop's products that are new this tick and counts them per provider.
void _apply_new_products(const PendingRecordPtr& record, const std::map<long long, ShopifyProduct>& products);
// Creates the collection when the record has none and at least one completed product.
bool _try_create_collection(const PendingRecordPtr& record, const std::string& label);
// Adds completed products that are not yet in the collection; returns how many are still not
// in it. A product Shopify refused, or that could not be sent, stays owed and is tried again
// on a later tick (after a wait that grows with each refusal; `last_try` does not wait).
size_t _reconcile_stragglers(const PendingRecordPtr& record, bool last_try = false);

// The navigation rebuild asked for by a new collection. The request is kept in
// nav_rebuild.json beside the queue until a rebuild succeeds: it survives a restart, and a
// rebuild that failed (a throttled or refused menu update) is tried again on a later tick.
std::filesystem::path nav_rebuild_file();
bool nav_rebuild_requested();
void request_nav_rebuild();

// Test support: called while a Retry Sync is applied, after its request was read and before
// it is removed (nothing to clear it).
void set_retry_applying_hook(std::function<void()> hook);

}  // namespace tovrane::worker
