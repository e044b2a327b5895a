#pragma once
// Title reservations: an artwork's title is the drop's own from the moment it is chosen, in every
// process that runs drops for the same shop (the drop worker and the one-shot catalogue runs the
// control panel, the batch command line or an operator start). The choice and the reservation
// are made in one step under a lock those processes share, with title_cache.json read again under
// it, and the reservation is written to title_reservations.json beside the cache before the lock
// is let go; no model or vendor call is ever made under the lock.
//
// A reservation lives as long as its drop may still use the title:
//   - reserved: chosen, no vendor has seen it yet. It is let go when the drop fails before any
//     product, and it lapses when the process that made it is gone (killed or ended);
//   - used: from just before the drop's first product call on. A vendor may now carry the title,
//     so it stays taken whatever becomes of the process, until a fetch of the store's titles lists
//     it (the title cache then keeps it taken).
// The files live in the state folder of the account the drop belongs to (title_cache_path()).
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace tovrane::worker {

// The titles a drop's title must stay apart from, besides those its own process knows.
struct TitlesTaken {
  std::set<std::string> cached;    // title_cache.json as another process may have written it
  std::set<std::string> reserved;  // reserved or used by other drops
  std::set<std::string> all() const;
};

std::filesystem::path title_reservations_file();

// Under the lock: `choose` picks the title from what is taken, and the title it returns is
// reserved for the drop (its reservations of other titles that no vendor saw are let go). Returns
// the title. Throws when the lock cannot be taken or the reservation cannot be written.
std::string reserve_title(const std::string& drop_id, const std::function<std::string(const TitlesTaken&)>& choose);
// The drop is about to make its first product: its title is used. Throws when it cannot be written.
void mark_title_used(const std::string& drop_id, const std::string& title);
// The drop failed before any product: its title goes back (a used one stays taken). Never throws.
void release_title(const std::string& drop_id, const std::string& title);
// Used titles the store now lists (a fetch of its titles) and the title cache file holds are
// taken by the store itself: their reservations go. Never throws.
void forget_titles_listed(const std::set<std::string>& store_titles);

}  // namespace tovrane::worker
