#pragma once
// A shop's orders.json and the store administrator's e-mail about each order that must be
// fulfilled. The e-mail is durable: an order carries its notice's state, and the notices are
// sent by the background rounds (woken by every webhook delivery, and on a timer, and going on
// while notices are due), never on the webhook's own request. A notice that could not be
// sent (no address, a failed send) is sent again by a later round; one whose sender stopped
// mid-send (a crash, a deploy) is sent again once its claim is ORDER_NOTICE_CLAIM_SECONDS old,
// under the same idempotency key, so the mail service sends the message once.
//
// Notice states ("notification_status" of an order): "not_due" (payment still open or
// failed), "pending" (to send), "sending" (claimed by one sender at
// "notification_claimed_at"), "sent", "failed" (the send failed, "notification_error" says
// why) and "skipped" (no address was set).
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storefront/shop_data.h"

namespace tovrane::storefront {

// Seconds between two rounds of retries when no webhook delivery comes.
inline constexpr double ORDER_NOTICE_RETRY_SECONDS = 300;
// Most notices one round sends; the next round, at once, sends the rest.
inline constexpr size_t ORDER_NOTICES_PER_ROUND = 20;
// Seconds between the starts of two notice sends: the mail service takes two requests a
// second by default, and the process's other e-mail (sign-in links) shares that.
inline constexpr double ORDER_NOTICE_SEND_INTERVAL = 0.5;
// A claim to send a notice older than this was left by a sender that stopped: one send takes
// at most two 10 s attempts and a 1 s pause.
inline constexpr double ORDER_NOTICE_CLAIM_SECONDS = 180;
// A book unused this long has its index written beside its file (see OrderBook::write_index).
inline constexpr double ORDER_INDEX_QUIET_SECONDS = 10;

fs::path orders_path(const std::string& slug);

// A shop's orders that cannot be read now (what() says why, in words for the shop's admin,
// naming no path): a listing answers this, never an empty list.
struct OrdersUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An orders.json that did not read as a list of orders when an order had to be written, moved
// aside as "orders.json.corrupt-<time>" in its shop's folder (it stays there for the artist), and
// the orders that could be read from it (those whole before the fault, of its list or of a list
// under "orders" in an object around it). A file that cannot be opened is never moved aside (its
// orders are not known then). A set-aside book stays in force for what it holds: a delivery of a
// session or payment it holds, a delayed payment of an order it holds, and an e-mail owed there
// are dealt with as the live book's own (see set_aside_order), and while one cannot be read,
// paid orders are refused (the payment service sends them again).
struct SetAsideBook {
  std::string file;
  size_t orders = 0;  // the whole orders it holds
  std::string error;  // not empty: it cannot be read now (why, and what to do; `orders` is 0)
};
// The set-aside books of a shop, oldest first.
std::vector<SetAsideBook> set_aside_books(const std::string& slug);
// An order as the newest set-aside book that holds it has it: an order whole before the book's
// fault, or the one the fault cut short, as far as it names its ids (its fields before the cut;
// its status or notice may be cut away, and are then "").
struct SetAsideOrder {
  std::string file, status, notice;
  nlohmann::ordered_json order;  // its fields as the book holds them
  bool whole = true;
};
// The order whose field ("order_id", "stripe_session_id" or "stripe_payment_intent") holds the
// text, as the newest set-aside book that holds one has it (the first of that book's). Throws
// OrdersUnreadable when a set-aside book that may hold it cannot be read, or the shop's folder
// cannot be listed: what it holds is not known then, and must not be sold again.
std::optional<SetAsideOrder> set_aside_order(const std::string& slug, const std::string& field,
                                             const std::string& value);
// The same by payment session.
std::optional<SetAsideOrder> set_aside_order(const std::string& slug, const std::string& session_id);

// The orders of one shop, indexed in memory between events: where each order stands in
// orders.json, and what listings and events look it up by (status, creation time, hashes of
// its ids), a few dozen bytes per order; an order's text is read from the file when it is
// used. The index is made by one read of the file and a scan that notes only each order's
// bounds and those fields (for a large file, read instead from the index an earlier process
// left beside it, when it still describes the file), and follows the file's version (inode,
// size, modification time): a file replaced by anyone else is read again. Used only under its lock (lock_orders); the
// lock is the shop's own, so shops never wait for each other.
class OrderBook {
 public:
  explicit OrderBook(fs::path path) : path_(std::move(path)) {}
  size_t size() const { return entries_.size(); }
  // The order at a position, parsed from its text (key order kept); null when its text is
  // not JSON.
  nlohmann::ordered_json at(size_t i) const;
  // The first order whose field ("order_id", "stripe_session_id" or "stripe_payment_intent")
  // holds the text.
  std::optional<size_t> find(const std::string& field, const std::string& value) const;
  // Replaces the order at a position, or appends one (its position); nothing is written
  // until save().
  void put(size_t i, const nlohmann::ordered_json& order);
  size_t append(const nlohmann::ordered_json& order);
  // Writes what changed since the last save. The file keeps the layout of one dump of the
  // list, so a change near its end (a new order, a later event of a recent one) rewrites only
  // the elements from the first changed one on: the new tail is first written whole to a
  // journal beside the file (orders.json.journal, replaced atomically and flushed), then
  // written in place and flushed, then the journal is removed. A process killed in between
  // leaves the journal, and the next reader of the book writes it again before reading, so
  // the file is whole with every change that was reported saved. A file in another layout,
  // or a change far from the end, is written whole in one atomic replace. Throws when it
  // cannot write (the book is then read from the file again at its next use, so what was not
  // written is not kept).
  void save();
  // The orders with the status (any when empty), newest first by created_at as text (orders
  // without one last, equal times in file order), at most limit of them. Only the orders
  // answered are read and parsed.
  std::vector<nlohmann::ordered_json> newest(const std::string& status, size_t limit) const;

  // The ids of the orders whose notice is due before the cutoff (see send_order_notice); with
  // new_only, only those never tried ("pending", or "sending" with a stale claim).
  std::vector<std::string> due_notices(const std::string& cutoff, bool new_only = false) const;

  // For lock_orders: brings the book to the file's current version. For a write a file that
  // does not read as a list of orders is moved aside first (and logged with the orders it held);
  // for a read the book stays empty and says why (unreadable()). Throws OrdersUnreadable when a
  // write a stopped process left in the journal cannot be finished now, and when the file is
  // there but cannot be opened or read (permission, an I/O error, a folder in its place): it is
  // never moved aside for that.
  void refresh(bool for_write);
  // Why the file could not be read as a list of orders ("" when it could).
  const std::string& unreadable() const { return unreadable_; }
  // Empties the book (read again at its next use).
  void release();
  // Writes the book's index beside a large orders file (orders.json.index) when the book
  // changed since it was last written there, so that the next process reads the index instead
  // of scanning the whole file. The index is a cache: it names the file's inode, size and times
  // and a checksum of its last mebibyte (where every in-place write lands), and a file that
  // differs in any of them, or an index that does not read back whole, is scanned as before.
  // True when it wrote.
  bool write_index();
  bool index_stale() const { return index_stale_; }

 private:
  struct Entry {
    unsigned long long offset = 0;  // where the element starts in the file (for those written)
    size_t length = 0;
    uint64_t id_hash = 0, session_hash = 0, intent_hash = 0;  // 0: the order has no such id
    uint32_t created_at = 0, created_len = 0;                 // in dates_
    uint32_t status = 0, notice = 0;                          // in words_ (0: none)
    bool object = false;
  };
  void load(bool for_write);
  // The orders whose e-mail is still owed (pending, being sent, failed or skipped).
  size_t notices_owed() const;
  // Gives the entries and dates room for some more orders (made once per load).
  void keep_headroom();
  // Takes the index beside the file when it describes this version of it.
  bool read_index(const FileVersion& version);
  bool read_index_file(const FileVersion& version);
  // Indexes the order at a position from its parsed value.
  void index(size_t i, const nlohmann::ordered_json& order);
  uint32_t word(const std::string& text);
  uint32_t date(std::string_view text);
  std::string_view created_at(const Entry& e) const {
    return std::string_view(dates_).substr(e.created_at, e.created_len);
  }
  // The text of an element as the file will hold it: a changed one's new text, else the
  // file's bytes.
  std::string element(size_t i) const;
  void save_whole();
  // False when the change is better written whole (see save).
  bool save_tail();

  unsigned long long file_size_ = 0;
  bool layout_ = false;                    // the file holds one dump of the list (its separators as save writes them)
  size_t written_ = 0;                     // elements in the file as last read or written
  size_t changed_from_ = 0;                // first element changed since (== size() when none)
  std::map<size_t, std::string> changed_;  // the new text of the elements changed since

  fs::path path_;
  bool loaded_ = false;
  std::string unreadable_;    // not empty: the file could not be read as a list (nothing kept)
  bool index_stale_ = false;  // the index beside the file is older than the book
  std::optional<FileVersion> version_;
  std::vector<Entry> entries_;
  std::string dates_;               // the orders' created_at texts, one after another
  std::vector<std::string> words_;  // statuses and notice states, each once
  std::map<std::string, uint32_t, std::less<>> word_ids_;
};

// Appends an order of a set-aside book to the live book, noting in its "notes" where it came from
// and why (`why`): a change of it (its payment, its e-mail's state) is then recorded there. Its
// position; nothing is written until save().
size_t carry_from_set_aside(OrderBook& book, const SetAsideOrder& held, const std::string& why);

// Completes a write of orders.json that a killed process left in its journal (see
// OrderBook::save); nothing when there is none. True when it wrote.
bool finish_orders_journal(const fs::path& orders_file);
// The same for every shop, each under its lock; the background rounds run it once at start.
// The number of shops whose journal was dealt with.
size_t finish_order_journals();

// A shop's order book, locked for the caller (in this process, and the shop's orders lock file
// ".orders.lock" against other processes); its file brought up to date. A read of a book whose
// file cannot be read throws OrdersUnreadable; a write moves such a file aside first.
struct LockedOrders {
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<shared::FileLock> file;  // declared after the lock: let go of first
  OrderBook* book;
  OrderBook* operator->() const { return book; }
};
LockedOrders lock_orders(const std::string& slug, bool for_write = true);
// Does the shop have a paid order ("confirmed", "fulfilled" after a payment, or "paid" as
// earlier versions wrote it)? False when it has no orders file. Throws when the file cannot be
// locked.
bool shop_has_paid_order(const std::string& slug);
// Frees the books no event or listing used for the given time (they are read again when
// next needed). The number dropped.
size_t drop_idle_order_books(double idle_seconds);
// Writes the index of every book that changed since its index was written and that no event
// or listing used for the given time (the background rounds call it). At a stop, a book in use
// is waited for rather than passed over. The number written.
size_t write_order_indexes(double idle_seconds, bool at_stop = false);
// How many times a book was read from its index rather than by a scan of its file.
size_t order_index_reads();

// STORE_ADMIN_EMAIL, else FROM_EMAIL; "" when neither is set.
std::string order_notice_recipient();
// What keeps paid store orders from reaching anyone (or store checkout from starting at
// all), worded for the start-up log and the control panel; empty when Stripe is not set up
// or nothing is missing.
std::vector<std::string> order_notice_warnings();
// The control panel's connection entry for store payments: null when Stripe is not set
// up; else "ok" false with the warnings as "error", or "ok" true with a "detail" naming
// the setting order e-mails go to. It makes no call to Stripe.
nlohmann::json stripe_connection_status();

// The id of an order's notice: the mail service's idempotency key for every send of it.
std::string order_notice_id(const std::string& order_id);
// Sends the notice of one order when it is due ("pending", "failed", "skipped", or "sending"
// with a stale claim), claiming it first so that concurrent senders send it once. With a
// cutoff (an ISO time), only a pending, failed or skipped notice whose last attempt or change
// came before it. True when it was sent.
bool send_order_notice(const std::string& slug, const std::string& order_id, const std::string& cutoff = "");
// Sends the notice of an order the caller already wrote as "sending" (claimed in the same
// write that recorded or changed the order), then notes how it went.
bool send_claimed_notice(const std::string& slug, const nlohmann::ordered_json& claimed);
// The notices due before the cutoff in every shop, as (shop, order id): first those never
// tried ("pending", or "sending" with a stale claim), then, unless new_only, those that failed
// or were skipped.
std::vector<std::pair<std::string, std::string>> due_order_notices(const std::string& cutoff, bool new_only);

// The background rounds of the web application: started once (it logs the warnings first,
// finishes the writes of order books a killed process left half done, before it returns, and
// runs a round at once), woken by each verified webhook delivery once its event is recorded,
// stopped at shutdown. A round sends up to ORDER_NOTICES_PER_ROUND of the notices due when it
// starts, never-tried ones first, one every ORDER_NOTICE_SEND_INTERVAL at most; without an
// address it notes the new ones "skipped". Rounds follow each other while never-tried notices
// are due. A delivery's round (and the timer's) also tries again every notice that failed
// before it starts, also one whose send was still failing when the delivery came.
void start_order_notices();
void poke_order_notices();
void stop_order_notices();

}  // namespace tovrane::storefront
