/*
 * Remembers JSON answers by key in one process-wide map and lets a single caller at a time fetch a
 * missing one. Each entry has its own fetch mutex, while g_mu guards the map and the entries'
 * contents. The entry mutex is taken first and g_mu only for short steps, so a slow fetch holds up
 * callers of its own key alone.
 */
#include "storefront/stripe_lookup_cache.h"

#include <map>
#include <memory>
#include <mutex>

#include "web/router.h"
#include "shared/clock.h"

namespace tovrane::storefront {

namespace {

struct Entry {
  std::mutex fetching;  // held while the one fetch of this key runs
  bool filled = false;
  double expires = 0;
  double stored = 0;
  nlohmann::json value;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Entry>> g_entries;

// Under g_mu: drops expired answers, then the oldest while over the cap.
void trim_locked(double now) {
  for (auto it = g_entries.begin(); it != g_entries.end();)
    it = it->second->filled && it->second->expires <= now ? g_entries.erase(it) : std::next(it);
  while (g_entries.size() > STRIPE_LOOKUP_CAP) {
    auto oldest = g_entries.end();
    for (auto it = g_entries.begin(); it != g_entries.end(); ++it)
      if (it->second->filled && (oldest == g_entries.end() || it->second->stored < oldest->second->stored)) oldest = it;
    // Only unfilled entries remain, which have no answer to drop, so the loop must stop here.
    if (oldest == g_entries.end()) break;
    g_entries.erase(oldest);
  }
}

}  // namespace

StripeLookup cached_stripe_lookup(const std::string& key, const std::string& client_ip,
                                  const std::function<nlohmann::json()>& fetch,
                                  const std::function<bool(const nlohmann::json&)>& settled) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto& slot = g_entries[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard<std::mutex> one(entry->fetching);
  // Read after the wait, so a caller that queued behind a fetch judges expiry by the present time.
  double now = shared::epoch_now();
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (entry->filled && entry->expires > now) return {entry->value, false};
  }
  if (web::_is_rate_limited(web::rate_limit_key("stripe-lookup", client_ip), STRIPE_LOOKUP_PER_ADDRESS, 60)) {
    // Removes the empty entry, so refused requests for ever new keys do not fill the map.
    std::lock_guard<std::mutex> g(g_mu);
    if (auto it = g_entries.find(key); it != g_entries.end() && it->second == entry && !entry->filled)
      g_entries.erase(it);
    return {nullptr, true};
  }
  auto value = fetch();
  std::lock_guard<std::mutex> g(g_mu);
  entry->value = value;
  entry->filled = true;
  entry->stored = now;
  entry->expires = now + (settled(value) ? STRIPE_LOOKUP_SETTLED_TTL : STRIPE_LOOKUP_UNSETTLED_TTL);
  auto it = g_entries.find(key);
  // The entry may have been trimmed or cleared during the fetch; it is put back so the answer is
  // not lost.
  if (it == g_entries.end() || it->second != entry) g_entries[key] = entry;
  if (g_entries.size() > STRIPE_LOOKUP_CAP || g_entries.size() % 256 == 0) trim_locked(now);
  return {value, false};
}

void clear_stripe_lookups() {
  std::lock_guard<std::mutex> g(g_mu);
  g_entries.clear();
}

}  // namespace tovrane::storefront
