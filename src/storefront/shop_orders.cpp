#include "storefront/shop_orders.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "shared/fennadrix.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/order_lines.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"
#include "storefront/tail_file.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A notice to send. With a cutoff (a retry round), only one whose last change came before
// it. A notice claimed for sending ("sending") is due again once its claim is older than
// stale_before: its sender was stopped before it could note how the send went.
template <typename Json>
bool notice_due(const Json& order, const std::string& cutoff, const std::string& stale_before) {
  auto it = order.find("notification_status");
  if (it == order.end() || !it->is_string()) return false;
  const auto& s = it->template get_ref<const std::string&>();
  // Both are times of utc_iso_now, which sort as text.
  auto stamp_of = [&](std::initializer_list<const char*> keys) -> const std::string* {
    for (const char* k : keys) {
      auto v = order.find(k);
      if (v != order.end() && v->is_string()) return &v->template get_ref<const std::string&>();
    }
    return nullptr;
  };
  if (s == "sending") {
    // Orders claimed by earlier versions carry no claim time: their last change stands for it.
    auto claimed = stamp_of({"notification_claimed_at", "notification_attempted_at", "updated_at"});
    return !claimed || *claimed < stale_before;
  }
  if (s != "pending" && s != "failed" && s != "skipped") return false;
  if (cutoff.empty()) return true;
  auto stamp = stamp_of({"notification_attempted_at", "updated_at"});
  return !stamp || *stamp < cutoff;
}

// Claims older than this were left by a sender that stopped.
std::string stale_claims_before() {
  return utc_iso_at(std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                           std::chrono::duration<double>(ORDER_NOTICE_CLAIM_SECONDS)));
}

std::string text_of(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Claims a due notice of an order: it becomes "sending". The order when this caller must send.
std::optional<ordered_json> claim_notice(const std::string& slug, const std::string& order_id,
                                         const std::string& cutoff) {
  auto orders = lock_orders(slug);
  auto i = orders->find("order_id", order_id);
  if (!i) return std::nullopt;
  auto o = orders->at(*i);
  if (!o.is_object() || !notice_due(o, cutoff, stale_claims_before())) return std::nullopt;
  if (o.value("notification_status", "") == "sending")
    checkout_log()->warn("The notification of order {} was claimed at {} and never finished; sending it again",
                         order_id, o.value("notification_claimed_at", ordered_json("?")).dump());
  o["notification_status"] = "sending";
  o["notification_claimed_at"] = utc_iso_now();
  orders->put(*i, o);
  orders->save();
  return o;
}

void mark_notice(const std::string& slug, const std::string& order_id, const std::string& status,
                 const std::string& error = "") {
  try {
    auto orders = lock_orders(slug);
    auto i = orders->find("order_id", order_id);
    if (!i) {
      // Its book was set aside since the notice was claimed: how the send went is noted with the
      // order carried on into the live book, so that a sent notice is not sent again from there.
      auto held = set_aside_order(slug, "order_id", order_id);
      if (!held) return;
      i = carry_from_set_aside(*orders.book, *held, "its e-mail was being sent as its book was set aside");
    }
    auto o = orders->at(*i);
    if (!o.is_object()) return;
    auto now = utc_iso_now();
    o["notification_status"] = status;
    o["notification_attempted_at"] = now;
    if (status == "sent") o["notified_at"] = now;
    o["notification_error"] = error.empty() ? ordered_json(nullptr) : ordered_json(error);
    orders->put(*i, o);
    orders->save();
  } catch (const std::exception& e) {
    checkout_log()->warn("Could not note the notification of order {}: {}", order_id, e.what());
  }
}

std::string notice_body(const std::string& slug, const ordered_json& order) {
  auto order_id = text_of(order, "order_id");
  auto email = text_of(order, "customer_email");
  auto session_id = text_of(order, "stripe_session_id");
  std::string amount_text = "unknown";
  auto amount = order.find("amount_total");
  if (amount != order.end() && amount->is_number_integer() && amount->get<long long>() != 0) {
    auto cur = text_of(order, "currency");
    amount_text = format_minor(amount->get<long long>(), cur.empty() ? "usd" : cur);
  }
  auto esc = [](const std::string& s) { return shared::text::escape_html(s); };
  auto row = [&](const std::string& label, const std::string& value_html) {
    return "<tr><td style=\"padding:6px 0;color:#6b7280\">" + esc(label) +
           "</td><td style=\"padding:6px 0;text-align:right\">" + value_html + "</td></tr>";
  };
  return "<p>A new order on <strong>" + esc(slug) +
         "</strong> needs to be fulfilled via your POD provider dashboard.</p>"
         "<table style=\"width:100%;border-top:1px solid #1a1a1a;border-bottom:1px solid #1a1a1a;"
         "border-collapse:collapse\">" +
         row("Order ID", esc(order_id)) + row("Customer", esc(email.empty() ? "unknown" : email)) +
         row("Amount", esc(amount_text)) +
         row("Stripe session", "<span style=\"font-family:monospace;font-size:12px\">" +
                                   esc(session_id.empty() ? "unknown" : session_id) + "</span>") +
         "</table>" + order_lines_html(order) +
         "<p style=\"font-size:13px;color:#6b7280\">Log in to your Gelato / Printful / Printify "
         "dashboard to create the print order.</p>";
}

// The background rounds.
struct NoticeLoop {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
  bool stopping = false;
  std::thread thread;
  std::chrono::steady_clock::time_point last_send;  // start of the last send (pacing)
};
NoticeLoop& loop() {
  // Never destroyed: a process that ends without stopping the rounds must not trip over
  // a running thread's destructor.
  static NoticeLoop* l = new NoticeLoop;
  return *l;
}

// What one round did.
struct Round {
  size_t claimed = 0, sent = 0;
  bool more = false;  // never-tried notices are due still (the round's share was used up, or they came since)
};

Round notice_round(const std::string& cutoff, bool new_only);

void run_rounds() {
  using Clock = std::chrono::steady_clock;
  auto& l = loop();
  // The first round, each delivery's and the timer's try every due notice (those that failed
  // too); the rounds that follow while never-tried notices are due take only those.
  bool round = true, everything = true;
  auto next_full = Clock::now();
  for (;;) {
    Round done;
    if (round) {
      // A notice that failed before this round starts is tried again: also one whose send was
      // still failing when the delivery that asks for this round came.
      const auto cutoff = utc_iso_now();
      try {
        done = notice_round(cutoff, !everything);
        if (done.sent > 0) checkout_log()->info("Order notifications sent: {}", done.sent);
      } catch (const std::exception& e) {
        checkout_log()->error("Order notification round failed: {}", e.what());
      }
      if (everything)
        next_full = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(ORDER_NOTICE_RETRY_SECONDS));
    }
    // The books stay: each is a small index of its file, so an order minutes after the last
    // costs what one a second after does. A large file's index is written beside it once its
    // book has been quiet for a while, for the next process.
    write_order_indexes(ORDER_INDEX_QUIET_SECONDS);
    std::unique_lock<std::mutex> lock(l.mu);
    if (l.stopping) return;
    // Notices still due go out at once, paced by the sends themselves; a round that could
    // claim nothing waits for the next delivery or the timer.
    if (done.more && done.claimed > 0) {
      round = true;
      everything = l.poked;
      l.poked = false;
      continue;
    }
    const auto wake = std::min(next_full, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(ORDER_INDEX_QUIET_SECONDS)));
    l.cv.wait_until(lock, wake, [&] { return l.poked || l.stopping; });
    if (l.stopping) return;
    round = l.poked || Clock::now() >= next_full;
    everything = round;
    l.poked = false;
  }
}

// Waits until the next send may start (ORDER_NOTICE_SEND_INTERVAL after the last one's start).
// False when the rounds are stopping.
bool pace_send() {
  auto& l = loop();
  std::unique_lock<std::mutex> lock(l.mu);
  const auto at = l.last_send + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(ORDER_NOTICE_SEND_INTERVAL));
  l.cv.wait_until(lock, at, [&] { return l.stopping; });
  if (l.stopping) return false;
  l.last_send = std::chrono::steady_clock::now();
  return true;
}

}  // namespace

fs::path orders_path(const std::string& slug) { return _storefront_dir(slug) / "orders.json"; }

namespace {

// An element of orders.json as the file holds it: the two-space indented text of the value,
// shifted by one level for its place in the list (JSON text escapes every newline inside
// strings, so each newline of the dump starts a line).
std::string element_text(const ordered_json& order) {
  auto flat = order.dump(2, ' ', true, json::error_handler_t::replace);
  std::string out;
  out.reserve(flat.size() + flat.size() / 16);
  for (char c : flat) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// The layout of orders.json: one dump of the list with a two-space indent.
constexpr std::string_view kOpen = "[\n  ", kBetween = ",\n  ", kClose = "\n]";
// The most a change rewrites in place; a change further from the end writes the file whole.
constexpr unsigned long long kTailBytes = 1ull << 20;

// The fields of an order that the book indexes.
struct Indexed {
  bool object = false;
  std::optional<std::string> created_at, status, notice, id, session, intent;
};

// The field of Indexed that a member of an order with this key fills (nullptr: none).
std::optional<std::string>* indexed_field(Indexed& f, std::string_view key) {
  return key == "created_at"              ? &f.created_at
         : key == "status"                ? &f.status
         : key == "notification_status"   ? &f.notice
         : key == "order_id"              ? &f.id
         : key == "stripe_session_id"     ? &f.session
         : key == "stripe_payment_intent" ? &f.intent
                                          : nullptr;
}

// Fills the field with the member's value as a scan reports it (`text`: what stands between a
// string's quotes), and lets go of it. The last of a repeated key counts, as when the order is
// parsed; a value that is not a string is none.
void take_field(std::optional<std::string>*& field, char kind, std::string_view text) {
  if (kind == '"')
    *field = json_string_text(text);
  else
    field->reset();
  field = nullptr;
}

// 64-bit FNV-1a: the same for every build, as the index kept beside the file needs (std::hash
// may change with the library).
uint64_t id_hash(std::string_view id) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ? h : 1;  // 0 stands for no id
}

// Notes each element's bounds and indexed fields as the scan passes them.
class OrderScan : public JsonScanVisitor {
 public:
  explicit OrderScan(std::function<void(size_t, size_t, Indexed&&)> each) : each_(std::move(each)) {}
  bool array = false;
  bool layout = true;  // separators exactly as one dump of the list has them
  size_t root_end = 0;
  // Only the text since the last element is looked at again.
  size_t keep_from() const override { return prev_end_; }

  void value_start(int depth, size_t at, char kind) override {
    if (depth == 0) array = kind == '[';
    if (depth != 1) return;
    layout = layout && scanned(prev_end_, at) == (count_ ? kBetween : kOpen);
    cur_ = Indexed{};
    cur_.object = kind == '{';
  }
  void key(int depth, std::string_view raw) override {
    if (depth != 2) return;
    std::string decoded;
    std::string_view k = raw;
    if (raw.find('\\') != std::string_view::npos) k = decoded = json_string_text(raw);
    field_ = indexed_field(cur_, k);
  }
  void value_end(int depth, size_t start, size_t end, char kind) override {
    if (depth == 2 && field_) take_field(field_, kind, kind == '"' ? scanned(start + 1, end - 1) : std::string_view());
    if (depth == 0) root_end = end;
    if (depth == 0 && array) layout = layout && count_ > 0 && scanned(prev_end_, end) == kClose;
    if (depth != 1) return;
    each_(start, end, std::move(cur_));
    prev_end_ = end;
    ++count_;
  }

 private:
  std::function<void(size_t, size_t, Indexed&&)> each_;
  Indexed cur_;
  std::optional<std::string>* field_ = nullptr;
  size_t prev_end_ = 0, count_ = 0;
};

Indexed indexed_of(const ordered_json& order) {
  Indexed f;
  if (!order.is_object()) return f;
  f.object = true;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = order.find(key);
    if (it == order.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  f.created_at = text("created_at");
  f.status = text("status");
  f.notice = text("notification_status");
  f.id = text("order_id");
  f.session = text("stripe_session_id");
  f.intent = text("stripe_payment_intent");
  return f;
}

void log_journal(const fs::path& file, const TailJournalResult& r) {
  const auto said = journal_outcome_text(file, r);
  if (said.empty()) return;
  if (r.what == TailJournal::finished)
    checkout_log()->warn("{}", said);
  else
    checkout_log()->error("{}", said);
}

// Why a file that is there cannot be opened or read, and what to do, in words an operator can act
// on.
std::string unopenable_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "the user this program runs as may not read it (permission denied); give that user read and write "
             "access to it and to the shop's folder";
    case EISDIR:
      return "a folder stands in its place; move the folder away and put the orders file back";
    default:
      return std::string("it cannot be read (") + std::strerror(error) + "); check the disk it is on";
  }
}

// What the shop's admin reads about a live book that is there but cannot be opened or read.
OrdersUnreadable unopenable_book(int error) {
  return OrdersUnreadable("orders.json cannot be opened: " + unopenable_reason(error) +
                          "; it is left as it is, and paid orders are refused (the payment service sends them "
                          "again) until it can be read");
}

// The same of a set-aside book: an order it holds must not be sold again, so nothing is recorded
// while it cannot be read.
OrdersUnreadable unreadable_set_aside(const std::string& file, const std::string& reason) {
  return OrdersUnreadable("the set-aside " + file + " cannot be read: " + reason +
                          "; paid orders are refused (the payment service sends them again) until it can be "
                          "read, so that no order it holds is recorded twice");
}

// Why the book's file or its journal cannot be read or written, and what to do.
std::string access_problem(int error) {
  const std::string why = std::strerror(error);
  switch (error) {
    case EACCES:
    case EPERM:
      return why +
             "; give the user this program runs as read and write access to orders.json, orders.json.journal "
             "and the shop's folder";
    case EROFS:
      return why + "; mount the volume writable";
    case ENOSPC:
    case EDQUOT:
      return why + "; free some room on the volume";
    case EISDIR:
      return why + "; move away the folder that stands in place of orders.json or orders.json.journal";
    default:
      return why + "; check the disk it is on";
  }
}

// The version of a live book's file; nothing when there is none. A file that cannot be asked about
// (its folder may not be searched, an I/O error, a damaged inode) is not "no book": it is one that
// cannot be opened.
std::optional<FileVersion> book_version(const fs::path& path) {
  int error = 0;
  auto version = shared::stat_file(path, error);
  if (!version && error != ENOENT) throw unopenable_book(error);
  return version;
}

// One order of a book that does not read as a list of orders (a set-aside book): where its text
// stands and the ids and states it names. An order that the book's fault cuts short counts for
// what it names before the fault (its ids, often its status and notice): its text then runs to
// the end of its last whole member.
struct HeldOrder {
  unsigned long long start = 0, end = 0;
  uint64_t id_hash = 0, session_hash = 0, intent_hash = 0;  // 0: none named
  uint32_t status = 0, notice = 0;                          // in HeldOrders::words (0: none named)
  bool whole = false;
};

struct HeldOrders {
  size_t orders = 0;            // the whole orders
  std::vector<HeldOrder> held;  // those that name an id, in the book's order (a cut one last)
  std::vector<std::string> words{std::string()};
  std::string error;  // not empty: the file cannot be opened or read (why, and what to do)
};

// What a book that does not read as a list of orders still holds: the orders of its list, or of
// the list under "orders" of an object around it, that are whole before its fault, and the one the
// fault cuts short.
class HeldOrdersScan : public JsonScanVisitor {
 public:
  HeldOrders out;
  size_t keep_from() const override { return kept_; }

  void value_start(int depth, size_t at, char kind) override {
    if (depth == 0) list_depth_ = kind == '[' ? 1 : 0;
    if (depth == 1 && list_depth_ == 0 && kind == '[' && orders_member_) list_depth_ = 2;
    if (list_depth_ > 0 && depth == list_depth_) {
      cur_ = Fields{};
      cur_.start = at;
      cur_.members_end = cur_.before_last = at + 1;
      cur_.object = kind == '{';
      in_order_ = true;
    }
  }
  void key(int depth, std::string_view raw) override {
    if (depth == 1) orders_member_ = json_string_text(raw) == "orders";
    if (list_depth_ <= 0 || depth != list_depth_ + 1) return;
    field_ = indexed_field(cur_, json_string_text(raw));
  }
  void value_end(int depth, size_t start, size_t end, char kind) override {
    kept_ = end;
    if (list_depth_ <= 0) return;
    if (depth == list_depth_ + 1) {
      if (field_) take_field(field_, kind, kind == '"' ? scanned(start + 1, end - 1) : std::string_view());
      cur_.before_last = cur_.members_end;
      cur_.members_end = end;
      cur_.last_number = kind == '-' || (kind >= '0' && kind <= '9');
    } else if (depth == list_depth_) {
      in_order_ = false;
      ++out.orders;
      note(end, true);
    } else if (depth < list_depth_) {
      list_depth_ = -1;  // past the list: nothing more is an order
    }
  }
  // After a scan that met a fault, `size` bytes in: the order it stopped in counts for its members
  // before the fault.
  void cut_at(unsigned long long size) {
    if (list_depth_ <= 0 || !in_order_) return;
    // A number that runs to the end of what was read may itself be cut short.
    note(cur_.last_number && cur_.members_end >= size ? cur_.before_last : cur_.members_end, false);
  }

 private:
  struct Fields : Indexed {
    unsigned long long start = 0, members_end = 0, before_last = 0;
    bool last_number = false;
  };
  uint32_t word(const std::optional<std::string>& w) {
    if (!w || w->empty()) return 0;
    auto it = std::find(out.words.begin(), out.words.end(), *w);
    if (it != out.words.end()) return static_cast<uint32_t>(it - out.words.begin());
    out.words.push_back(*w);
    return static_cast<uint32_t>(out.words.size() - 1);
  }
  void note(unsigned long long end, bool whole) {
    if (!cur_.object || (!cur_.id && !cur_.session && !cur_.intent)) return;
    HeldOrder h;
    h.start = cur_.start;
    h.end = end;
    h.whole = whole;
    h.id_hash = cur_.id ? id_hash(*cur_.id) : 0;
    h.session_hash = cur_.session ? id_hash(*cur_.session) : 0;
    h.intent_hash = cur_.intent ? id_hash(*cur_.intent) : 0;
    h.status = word(cur_.status);
    h.notice = word(cur_.notice);
    out.held.push_back(h);
  }

  int list_depth_ = 0;  // where the orders are (1: the document is the list, 2: under "orders"); <= 0: none
  bool orders_member_ = false, in_order_ = false;
  Fields cur_;
  std::optional<std::string>* field_ = nullptr;
  size_t kept_ = 0;
};

HeldOrders scan_held_orders(const fs::path& file) {
  HeldOrdersScan scan;
  int error = 0;
  unsigned long long size = 0;
  const auto scanned = scan_json_file(file, scan, &size, &error);
  if (!scanned) {
    HeldOrders out;
    out.error = unopenable_reason(error);
    return out;
  }
  if (!*scanned) scan.cut_at(size);
  return std::move(scan.out);
}

// An order a set-aside book holds, parsed from its text there (one the fault cut short closed
// after its last whole member); null when it does not read (the book changed since it was read).
// Throws OrdersUnreadable when the book cannot be read.
ordered_json held_order_text(const fs::path& file, const HeldOrder& h) {
  std::string text;
  try {
    text = read_file_range(file, h.start, static_cast<size_t>(h.end - h.start));
  } catch (const std::system_error& e) {
    throw unreadable_set_aside(file.filename().string(), unopenable_reason(e.code().value()));
  }
  if (!h.whole) text += '}';
  auto order = ordered_json::parse(text, nullptr, false);
  return order.is_object() ? order : ordered_json(nullptr);
}

// Notices still owed ("pending", "sending", "failed", "skipped").
bool notice_owed(std::string_view state) {
  return state == "pending" || state == "sending" || state == "failed" || state == "skipped";
}

// What a set-aside book holds, read once per version of the file. A book that cannot be asked
// about or read says why (and is read again next time: it may be readable then); one gone since
// its folder was listed holds nothing.
std::shared_ptr<const HeldOrders> held_before_fault(const fs::path& file) {
  static std::mutex mu;
  static auto* counted = new std::map<std::string, std::pair<FileVersion, std::shared_ptr<const HeldOrders>>>;
  int error = 0;
  const auto version = shared::stat_file(file, error);
  if (!version) {
    auto none = std::make_shared<HeldOrders>();
    if (error != ENOENT) none->error = unopenable_reason(error);
    return none;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = counted->find(file.string());
    if (it != counted->end() && it->second.first == *version) return it->second.second;
  }
  auto held = std::make_shared<const HeldOrders>(scan_held_orders(file));
  if (!held->error.empty()) return held;
  std::lock_guard<std::mutex> lock(mu);
  (*counted)[file.string()] = {*version, held};
  return held;
}

// The set-aside books of a shop (files and anything else under their names), oldest first: by the
// time their names end in ("<YYYYmmdd-HHMMSS>", then "-2", "-3"... for more in one second).
// `error` is set when the shop's folder is there but cannot be listed.
std::vector<fs::path> set_aside_paths(const std::string& slug, std::error_code& error) {
  error.clear();
  const auto file = orders_path(slug);
  const auto prefix = file.filename().string() + ".corrupt-";
  struct Named {
    std::string stamp;
    unsigned long n;
    fs::path path;
  };
  std::vector<Named> named;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto stamp = name.substr(prefix.size());
    unsigned long n = 1;
    constexpr size_t kStamp = 15;  // YYYYmmdd-HHMMSS
    if (stamp.size() > kStamp + 1 && stamp[kStamp] == '-' &&
        stamp.find_first_not_of("0123456789", kStamp + 1) == std::string::npos && stamp.size() < kStamp + 10) {
      n = std::stoul(stamp.substr(kStamp + 1));
      stamp.resize(kStamp);
    }
    named.push_back({std::move(stamp), n, it->path()});
  }
  if (ec && ec != std::errc::no_such_file_or_directory) error = ec;
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    return std::tie(a.stamp, a.n, a.path) < std::tie(b.stamp, b.n, b.path);
  });
  std::vector<fs::path> out;
  out.reserve(named.size());
  for (auto& b : named) out.push_back(std::move(b.path));
  return out;
}

// The same where a folder that cannot be listed must stop the caller: it may hold set-aside books.
std::vector<fs::path> set_aside_paths(const std::string& slug) {
  std::error_code error;
  auto paths = set_aside_paths(slug, error);
  if (error)
    throw OrdersUnreadable("the shop's folder cannot be listed for the books set aside in it (" + error.message() +
                           "); give the user this program runs as read access to it; paid orders are refused "
                           "(the payment service sends them again) until it can be listed");
  return paths;
}

// Goes through the orders the set-aside books hold, the newest book first (each book's in its
// order), until `each` says it is done. Throws OrdersUnreadable at a book that cannot be read: what
// it holds, and whether the older books behind it are out of date, is not known then.
void newest_held_first(const std::vector<fs::path>& paths,
                       const std::function<bool(const fs::path&, const HeldOrders&, const HeldOrder&)>& each) {
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    const auto held = held_before_fault(*path);
    if (!held->error.empty()) throw unreadable_set_aside(path->filename().string(), held->error);
    for (const auto& h : held->held)
      if (each(*path, *held, h)) return;
  }
}

SetAsideOrder set_aside_order_of(const fs::path& path, const HeldOrders& held, const HeldOrder& h, ordered_json order) {
  return {path.filename().string(), held.words[h.status], held.words[h.notice], std::move(order), h.whole};
}

// Is an order paid by its status and notice (as shop_has_paid_order counts)?
bool counts_as_paid(std::string_view status, std::string_view notice) {
  if (status == "confirmed" || status == "paid") return true;
  // A shipped order is "fulfilled" whether or not it was paid; one never paid still has the
  // notice that only a payment makes due.
  return status == "fulfilled" && notice != "not_due";
}

// ---- The index beside a large orders file ----

// Smaller files are scanned in well under a millisecond: they get no index.
constexpr unsigned long long kIndexFileMin = 256ull << 10;
constexpr std::string_view kIndexMagic = "TVORDIX2";
constexpr uint32_t kIndexByteOrder = 0x01020304;
std::atomic<size_t> g_index_reads{0};

fs::path index_path(const fs::path& orders_file) {
  auto p = orders_file;
  p += ".index";
  return p;
}

// What the index was made from: the file's identity, size and times (the change time moves with
// every write and cannot be set back), and a checksum of its last mebibyte.
struct FileStamp {
  uint64_t dev = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint32_t tail_crc = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp f;
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  f.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  const auto tail = std::min<uint64_t>(f.size, kTailBytes);
  auto bytes = read_file_range(path, f.size - tail, static_cast<size_t>(tail));
  f.tail_crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return f;
}

class IndexWriter {
 public:
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_text(std::string_view t) {
    put(static_cast<uint32_t>(t.size()));
    out.append(t);
  }
  std::string out;
};

class IndexReader {
 public:
  explicit IndexReader(std::string_view in) : in_(in) {}
  template <typename T>
  bool get(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (in_.size() - at_ < sizeof v) return false;
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  bool get_text(std::string& t, size_t n) {
    if (in_.size() - at_ < n) return false;
    t.assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

void put_stamp(IndexWriter& w, const FileStamp& f) {
  w.put(f.dev), w.put(f.inode), w.put(f.size), w.put(f.mtime_ns), w.put(f.ctime_ns), w.put(f.tail_crc);
}
bool get_stamp(IndexReader& r, FileStamp& f) {
  return r.get(f.dev) && r.get(f.inode) && r.get(f.size) && r.get(f.mtime_ns) && r.get(f.ctime_ns) && r.get(f.tail_crc);
}

struct BookSlot {
  std::mutex mu;
  OrderBook book;
  std::string slug;
  std::chrono::steady_clock::time_point used;
  BookSlot(fs::path p, std::string shop) : book(std::move(p)), slug(std::move(shop)) {}
};

std::mutex& books_mutex() {
  static std::mutex mu;
  return mu;
}
// One slot per shop that had orders read or written, kept for the process's life (a slot
// without orders is small); drop_idle_order_books empties the books.
std::map<std::string, std::unique_ptr<BookSlot>>& books() {
  static auto* m = new std::map<std::string, std::unique_ptr<BookSlot>>;
  return *m;
}

}  // namespace

std::string OrderBook::element(size_t i) const {
  auto c = changed_.find(i);
  if (c != changed_.end()) return c->second;
  const auto& e = entries_.at(i);
  return read_file_range(path_, e.offset, e.length);
}

ordered_json OrderBook::at(size_t i) const {
  auto o = ordered_json::parse(element(i), nullptr, false);
  return o.is_discarded() ? ordered_json(nullptr) : o;
}

std::optional<size_t> OrderBook::find(const std::string& field, const std::string& value) const {
  auto Entry::*hash = field == "order_id"            ? &Entry::id_hash
                      : field == "stripe_session_id" ? &Entry::session_hash
                                                     : &Entry::intent_hash;
  const auto h = id_hash(value);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].*hash != h) continue;
    // The hash only narrows the search: the order itself must hold the text.
    auto o = at(i);
    if (!o.is_object()) continue;
    auto it = o.find(field);
    if (it != o.end() && it->is_string() && it->get_ref<const std::string&>() == value) return i;
  }
  return std::nullopt;
}

uint32_t OrderBook::word(const std::string& text) {
  if (text.empty()) return 0;
  auto it = word_ids_.find(text);
  if (it != word_ids_.end()) return it->second;
  if (words_.empty()) words_.emplace_back();
  words_.push_back(text);
  auto id = static_cast<uint32_t>(words_.size() - 1);
  word_ids_.emplace(text, id);
  return id;
}

uint32_t OrderBook::date(std::string_view text) {
  auto at = static_cast<uint32_t>(dates_.size());
  dates_ += text;
  return at;
}

namespace {

template <typename Entry>
void fill_entry(Entry& e, const Indexed& f, const std::function<uint32_t(const std::string&)>& word,
                const std::function<uint32_t(std::string_view)>& date) {
  e.object = f.object;
  e.id_hash = f.id ? id_hash(*f.id) : 0;
  e.session_hash = f.session ? id_hash(*f.session) : 0;
  e.intent_hash = f.intent ? id_hash(*f.intent) : 0;
  e.status = f.status ? word(*f.status) : 0;
  e.notice = f.notice ? word(*f.notice) : 0;
  e.created_len = f.created_at ? static_cast<uint32_t>(f.created_at->size()) : 0;
  e.created_at = f.created_at ? date(*f.created_at) : 0;
}

}  // namespace

void OrderBook::index(size_t i, const ordered_json& order) {
  fill_entry(
      entries_[i], indexed_of(order), [this](const std::string& w) { return word(w); },
      [this](std::string_view d) { return date(d); });
  changed_[i] = element_text(order);
  changed_from_ = std::min(changed_from_, i);
}

void OrderBook::put(size_t i, const ordered_json& order) {
  (void)entries_.at(i);
  index(i, order);
}

size_t OrderBook::append(const ordered_json& order) {
  entries_.emplace_back();
  index(entries_.size() - 1, order);
  return entries_.size() - 1;
}

namespace {

// Room for the orders of the coming hours beside the n a book holds, so that the next ones are
// appended where they stand rather than by a copy of every entry.
size_t with_headroom(size_t n) { return n + std::max<size_t>(64, n / 16); }

}  // namespace

void OrderBook::keep_headroom() {
  // A scan's vectors grew by doubling: beyond twice the room they are cut down, so a large
  // book is not kept at twice its size.
  auto fit = [](auto& v) {
    const size_t want = with_headroom(v.size());
    if (v.capacity() >= want && v.capacity() <= want * 2) return;
    std::remove_reference_t<decltype(v)> next;
    next.reserve(want);
    next.insert(next.end(), v.begin(), v.end());
    v.swap(next);
  };
  fit(entries_);
  fit(dates_);
}

void OrderBook::release() {
  std::vector<Entry>().swap(entries_);
  std::string().swap(dates_);
  std::vector<std::string>().swap(words_);
  word_ids_.clear();
  changed_.clear();
  loaded_ = false;
  unreadable_.clear();
  index_stale_ = false;
  layout_ = false;
  version_.reset();
  file_size_ = 0;
  written_ = 0;
  changed_from_ = 0;
}

bool OrderBook::write_index() {
  if (!index_stale_) return false;
  if (!loaded_ || !unreadable_.empty() || !changed_.empty() || changed_from_ != entries_.size() || !version_)
    return false;
  // Nothing goes into a data folder put in the place of this process's.
  if (!shared::check_held_folder()) return false;
  index_stale_ = false;
  const auto target = index_path(path_);
  try {
    auto stamp = stamp_file(path_);
    // The book must describe the file as it is now.
    if (!stamp || stamp->inode != version_->inode || static_cast<long long>(stamp->size) != version_->size ||
        stamp->mtime_ns != version_->mtime_ns || stamp->ctime_ns != version_->ctime_ns || stamp->size != file_size_)
      return false;
    IndexWriter w;
    w.out.reserve(64 + entries_.size() * 56 + dates_.size());
    w.out.append(kIndexMagic);
    w.put(kIndexByteOrder);
    put_stamp(w, *stamp);
    w.put(static_cast<uint8_t>(layout_));
    w.put(static_cast<uint64_t>(entries_.size()));
    w.put(static_cast<uint64_t>(words_.size()));
    w.put(static_cast<uint64_t>(dates_.size()));
    for (const auto& e : entries_) {
      w.put(static_cast<uint64_t>(e.offset)), w.put(static_cast<uint64_t>(e.length));
      w.put(e.id_hash), w.put(e.session_hash), w.put(e.intent_hash);
      w.put(e.created_at), w.put(e.created_len), w.put(e.status), w.put(e.notice);
      w.put(static_cast<uint8_t>(e.object));
    }
    for (const auto& word : words_) w.put_text(word);
    w.out.append(dates_);
    w.put(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(w.out.data()), static_cast<uInt>(w.out.size()))));
    // A cache: written through a temporary name and a rename, not flushed (an index a crash
    // cut short fails its checksum and the file is scanned).
    auto tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid());
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
      if (!f.good()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    return true;
  } catch (const std::exception& e) {
    checkout_log()->warn("Could not write the index of {}: {}", path_.string(), e.what());
    std::error_code ec;
    fs::remove(target, ec);
    return false;
  }
}

bool OrderBook::read_index(const FileVersion& version) {
  try {
    return read_index_file(version);
  } catch (const std::exception& e) {
    checkout_log()->info("The index beside {} is not used ({}); the file is read instead", path_.string(), e.what());
    release();
    return false;
  }
}

bool OrderBook::read_index_file(const FileVersion& version) {
  const auto path = index_path(path_);
  auto text = read_file_whole(path);
  if (!text) return false;
  auto fail = [&](const char* why) {
    checkout_log()->info("The index beside {} is not used ({}); the file is read instead", path_.string(), why);
    release();
    return false;
  };
  if (text->size() < kIndexMagic.size() + sizeof(uint32_t) || text->compare(0, kIndexMagic.size(), kIndexMagic) != 0)
    return fail("not an index");
  uint32_t crc = 0;
  std::memcpy(&crc, text->data() + text->size() - sizeof crc, sizeof crc);
  std::string_view body(text->data(), text->size() - sizeof crc);
  if (crc !=
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))))
    return fail("its checksum does not match");
  IndexReader r(body.substr(kIndexMagic.size()));
  uint32_t order = 0;
  FileStamp made{};
  uint8_t layout = 0;
  uint64_t n = 0, n_words = 0, n_dates = 0;
  if (!r.get(order) || order != kIndexByteOrder || !get_stamp(r, made) || !r.get(layout) || !r.get(n) ||
      !r.get(n_words) || !r.get(n_dates))
    return fail("not an index");
  if (made.inode != version.inode || static_cast<long long>(made.size) != version.size ||
      made.mtime_ns != version.mtime_ns || made.ctime_ns != version.ctime_ns)
    return false;  // made for another version of the file: the usual case after a write
  auto now = stamp_file(path_);
  if (!now || !(*now == made)) return fail("the file changed since");
  if (n > body.size() / 49 || n_words > body.size() / 4 || n_dates > body.size()) return fail("its counts are wrong");
  entries_.reserve(with_headroom(n));
  entries_.resize(n);
  for (auto& e : entries_) {
    uint64_t offset = 0, length = 0;
    uint8_t object = 0;
    if (!r.get(offset) || !r.get(length) || !r.get(e.id_hash) || !r.get(e.session_hash) || !r.get(e.intent_hash) ||
        !r.get(e.created_at) || !r.get(e.created_len) || !r.get(e.status) || !r.get(e.notice) || !r.get(object))
      return fail("it is cut short");
    if (offset > made.size || length > made.size - offset) return fail("an order lies outside the file");
    e.offset = offset;
    e.length = static_cast<size_t>(length);
    e.object = object != 0;
  }
  words_.resize(n_words);
  for (size_t i = 0; i < words_.size(); ++i) {
    uint32_t len = 0;
    if (!r.get(len) || !r.get_text(words_[i], len)) return fail("it is cut short");
    if (i > 0) word_ids_.emplace(words_[i], static_cast<uint32_t>(i));
  }
  dates_.reserve(with_headroom(n_dates));
  if (!r.get_text(dates_, n_dates) || !r.done()) return fail("its length is wrong");
  for (const auto& e : entries_)
    if (e.status >= words_.size() || e.notice >= words_.size() || e.created_at > dates_.size() ||
        e.created_len > dates_.size() - e.created_at)
      return fail("an order names a value it does not hold");
  layout_ = layout != 0;
  file_size_ = made.size;
  ++g_index_reads;
  return true;
}

void OrderBook::load(bool for_write) {
  release();
  // A write a killed process left half done is completed first (an error here is raised:
  // the file must not be read, or moved aside, while its journal can still mend it).
  try {
    finish_orders_journal(path_);
  } catch (const std::system_error& e) {
    throw OrdersUnreadable("a write of orders.json that was cut short cannot be finished now (" +
                           access_problem(e.code().value()) + "); it is finished, with nothing lost, once it can be");
  }
  auto before = book_version(path_);
  if (before && static_cast<unsigned long long>(before->size) >= kIndexFileMin && read_index(*before)) {
    written_ = changed_from_ = entries_.size();
    loaded_ = true;
    version_ = before;
    return;
  }
  if (before) {
    bool ok = false, layout = false, scan_was_list = false;
    {
      auto word_of = [this](const std::string& w) { return word(w); };
      auto date_of = [this](std::string_view d) { return date(d); };
      OrderScan scan([&](size_t start, size_t end, Indexed&& f) {
        Entry e;
        e.offset = start;
        e.length = end - start;
        fill_entry(e, f, word_of, date_of);
        entries_.push_back(e);
      });
      // Read in pieces: no buffer of the file's size.
      unsigned long long size = 0;
      int error = 0;
      const auto scanned = scan_json_file(path_, scan, &size, &error);
      if (!scanned) {
        // Not its content: the file cannot be opened or read (its owner or mode, an I/O error, a
        // folder in its place). Nothing is moved aside or written; a paid order that needs the
        // book is refused, so that the payment service sends it again once it can be read.
        release();
        throw unopenable_book(error);
      }
      ok = *scanned && scan.array;
      scan_was_list = scan.array;
      // One dump of the list ends at its closing bracket.
      layout = ok && scan.layout && scan.root_end == size;
      file_size_ = size;
    }
    if (!ok) {
      // The orders before the fault are counted for the artist: those of a list, or of one
      // wrapped in an object ({"orders": [...]}).
      const size_t held = scan_was_list ? entries_.size() : scan_held_orders(path_).orders,
                   owed = scan_was_list ? notices_owed() : 0;
      release();
      if (!for_write) {
        // A listing says so and keeps the file as it is; the next write moves it aside.
        const auto count = !held           ? std::string()
                           : scan_was_list ? " (it breaks after " + std::to_string(held) + " orders)"
                                           : " (it holds " + std::to_string(held) + " orders, but not as a list)";
        unreadable_ = "orders.json does not read as a list of orders" + count +
                      "; it is kept as it is, and the next order moves it aside and starts a new book";
        version_ = before;
        return;
      }
      // Moved aside, so that a write never replaces the artist's orders by less.
      fs::path aside;
      try {
        aside = shared::move_aside_unreadable(path_);
      } catch (const fs::filesystem_error& e) {
        throw std::runtime_error("cannot move aside unreadable " + path_.string() + ": " + e.code().message());
      }
      const auto what = !held           ? std::string(" (no order of it could be read)")
                        : scan_was_list ? fmt::format(
                                              ", with the {} orders that could be read ({} of them with their e-mail "
                                              "still owed)",
                                              held, owed)
                                        : fmt::format(", with the {} orders it holds (not as a list)", held);
      checkout_log()->error("{} does not read as a list of orders - kept aside as {}{}; new orders go to a new {}",
                            path_.string(), aside.filename().string(), what, path_.filename().string());
      load(false);
      if (!loaded_) throw std::runtime_error("cannot read " + path_.string());
      return;
    }
    keep_headroom();
    layout_ = layout;
  }
  written_ = entries_.size();
  changed_from_ = entries_.size();
  loaded_ = true;
  version_ = before;
  // A large file's index is written beside it once the book is quiet (write_order_indexes):
  // the next process reads it instead of this scan.
  if (before && file_size_ >= kIndexFileMin) {
    index_stale_ = true;
  } else {
    std::error_code ec;
    fs::remove(index_path(path_), ec);
  }
}

void OrderBook::refresh(bool for_write) {
  const auto now = book_version(path_);
  if (loaded_ && now == version_) return;
  if (!loaded_ && !unreadable_.empty() && !for_write && now == version_) return;
  load(for_write);
}

void OrderBook::save() {
  // What cannot be written says why, and what to do, to the log and to Stripe's failed delivery.
  auto cannot_write = [](const std::exception& e, int error) {
    return std::runtime_error(std::string(e.what()) + " (" + access_problem(error) +
                              "); the payment service sends the order again");
  };
  try {
    if (!save_tail()) save_whole();
  } catch (const std::system_error& e) {
    release();
    throw cannot_write(e, e.code().value());
  } catch (const shared::WriteError& e) {
    release();
    if (!e.error) throw;
    throw cannot_write(e, e.error);
  } catch (...) {
    release();
    throw;
  }
  if (file_size_ >= kIndexFileMin) index_stale_ = true;
}

void OrderBook::save_whole() {
  // The elements on file as they stand, or, for a file in another layout, each written again
  // as one dump of the list writes it.
  std::optional<std::string> old;
  if (written_ > 0) {
    old = read_file_whole(path_);
    if (!old || old->size() != file_size_) throw std::runtime_error("cannot read " + path_.string());
  }
  auto text_of_element = [&](size_t i) -> std::string {
    auto c = changed_.find(i);
    if (c != changed_.end()) return c->second;
    auto raw = std::string_view(*old).substr(entries_[i].offset, entries_[i].length);
    if (layout_) return std::string(raw);
    auto o = ordered_json::parse(raw, nullptr, false);
    return o.is_discarded() ? std::string(raw) : element_text(o);
  };
  std::string out;
  std::vector<std::pair<unsigned long long, size_t>> bounds;
  if (entries_.empty()) {
    out = "[]";
  } else {
    out.reserve((old ? old->size() : 0) + 4096);
    bounds.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      out += i ? kBetween : kOpen;
      auto text = text_of_element(i);
      bounds.emplace_back(out.size(), text.size());
      out += text;
    }
    out += kClose;
  }
  old.reset();
  shared::make_folders(path_.parent_path());
  const auto written = shared::write_text_atomic(path_, out);
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].offset = bounds[i].first;
    entries_[i].length = bounds[i].second;
  }
  changed_.clear();
  layout_ = !entries_.empty();
  file_size_ = out.size();
  written_ = changed_from_ = entries_.size();
  // The version this process wrote: a file someone put there since is read again.
  version_ = written;
  loaded_ = true;
}

bool OrderBook::save_tail() {
  const size_t n = entries_.size();
  if (written_ == 0 || !layout_ || !version_) return false;
  if (changed_from_ >= n) return true;  // nothing changed
  const size_t from = changed_from_;
  // From the first changed element on, or (only new orders) from the list's closing bracket.
  const unsigned long long at = from < written_ ? entries_[from].offset : file_size_ - kClose.size();
  if (file_size_ - at > kTailBytes) return false;
  // Unchanged elements after the first changed one are written again as they stand.
  const std::string old = from < written_ ? read_file_range(path_, at, file_size_ - at) : std::string();
  std::string tail;
  std::vector<std::pair<unsigned long long, size_t>> bounds;
  for (size_t k = from; k < n; ++k) {
    if (k > from || from >= written_) tail += kBetween;
    const auto start = at + tail.size();
    auto c = changed_.find(k);
    if (c != changed_.end())
      tail += c->second;
    else
      tail.append(old, entries_[k].offset - at, entries_[k].length);
    bounds.emplace_back(start, tail.size() - (start - at));
    if (tail.size() > kTailBytes) return false;
  }
  tail += kClose;

  const auto written = write_tail(path_, version_->inode, at, tail);

  for (size_t k = from; k < n; ++k) {
    entries_[k].offset = bounds[k - from].first;
    entries_[k].length = bounds[k - from].second;
  }
  changed_.clear();
  file_size_ = at + tail.size();
  written_ = changed_from_ = n;
  version_ = written;
  return true;
}

bool finish_orders_journal(const fs::path& orders_file) {
  auto what = finish_tail_journal(orders_file);
  log_journal(orders_file, what);
  return what == TailJournal::finished;
}

size_t OrderBook::notices_owed() const {
  std::vector<uint32_t> owed;
  for (const char* w : {"pending", "sending", "failed", "skipped"})
    if (auto it = word_ids_.find(std::string_view(w)); it != word_ids_.end()) owed.push_back(it->second);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return std::find(owed.begin(), owed.end(), e.notice) != owed.end();
  }));
}

std::vector<ordered_json> OrderBook::newest(const std::string& status, size_t limit) const {
  uint32_t wanted = 0;
  if (!status.empty()) {
    auto w = word_ids_.find(status);
    if (w == word_ids_.end()) return {};
    wanted = w->second;
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (!e.object) continue;
    if (wanted && e.status != wanted) continue;
    kept.push_back(i);
  }
  // Newest first; equal times keep their file order.
  auto later = [&](size_t a, size_t b) {
    auto x = created_at(entries_[a]), y = created_at(entries_[b]);
    return x != y ? x > y : a < b;
  };
  size_t n = std::min(limit, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), later);
  std::vector<ordered_json> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(at(kept[k]));
  return out;
}

std::vector<std::string> OrderBook::due_notices(const std::string& cutoff, bool new_only) const {
  std::vector<uint32_t> due_words;
  const auto stale_before = stale_claims_before();
  for (const char* w : {"pending", "sending", "failed", "skipped"}) {
    if (new_only && std::string_view(w) != "pending" && std::string_view(w) != "sending") continue;
    auto it = word_ids_.find(std::string_view(w));
    if (it != word_ids_.end()) due_words.push_back(it->second);
  }
  std::vector<std::string> out;
  if (due_words.empty()) return out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (!e.id_hash || std::find(due_words.begin(), due_words.end(), e.notice) == due_words.end()) continue;
    auto o = at(i);
    if (!o.is_object() || !notice_due(o, cutoff, stale_before)) continue;
    auto id = text_of(o, "order_id");
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

namespace {

// The lock file that every process holds while it reads or writes a shop's orders.json and
// its index and journal. A listing of a shop without a folder has nothing to read: no folder
// is made for it.
std::unique_ptr<shared::FileLock> orders_file_lock(const std::string& slug, bool for_write) {
  std::error_code ec;
  // A folder that cannot be asked about is not a missing one: its lock is taken (or says why not).
  if (!for_write && !fs::is_directory(_shop_dir(slug), ec) && !ec) return nullptr;
  return shop_file_lock(slug, "orders");
}

}  // namespace

LockedOrders lock_orders(const std::string& slug, bool for_write) {
  auto path = orders_path(slug);
  BookSlot* slot;
  {
    std::lock_guard<std::mutex> g(books_mutex());
    auto& s = books()[path.string()];
    if (!s) s = std::make_unique<BookSlot>(path, slug);
    slot = s.get();
  }
  std::unique_lock<std::mutex> lock(slot->mu);
  std::unique_ptr<shared::FileLock> file;
  try {
    file = orders_file_lock(slug, for_write);
  } catch (const std::system_error& e) {
    throw OrdersUnreadable("the shop's folder cannot be used to lock its orders (" + e.code().message() +
                           "); give the user this program runs as read, write and search access to the shop's "
                           "folder; paid orders are refused (the payment service sends them again) until it can be");
  }
  slot->used = std::chrono::steady_clock::now();
  slot->book.refresh(for_write);
  if (!slot->book.unreadable().empty()) throw OrdersUnreadable(slot->book.unreadable());
  return {std::move(lock), std::move(file), &slot->book};
}

namespace {

// Does a set-aside book of the shop hold a paid order? Work done is never undone: a book set aside
// keeps its seller's standing. Books that cannot be read now are passed over.
bool set_aside_holds_a_paid_order(const std::string& slug) {
  std::error_code error;
  for (const auto& path : set_aside_paths(slug, error)) {
    const auto held = held_before_fault(path);
    for (const auto& h : held->held)
      if (counts_as_paid(held->words[h.status], held->words[h.notice])) return true;
  }
  return false;
}

}  // namespace

bool shop_has_paid_order(const std::string& slug) {
  std::error_code ec;
  // A book that cannot be asked about is read (and says why it cannot be), never taken as none.
  if (fs::exists(orders_path(slug), ec) || ec) {
    auto orders = lock_orders(slug, false);
    for (const char* status : {"confirmed", "paid"}) {
      if (!orders->newest(status, 1).empty()) return true;
    }
    auto paid = [](const nlohmann::ordered_json& o) {
      return o.is_object() && counts_as_paid("fulfilled", o.value("notification_status", std::string()));
    };
    auto newest = orders->newest("fulfilled", 1);
    if (!newest.empty()) {
      if (paid(newest.front())) return true;
      const auto all = orders->newest("fulfilled", orders->size());
      if (std::any_of(all.begin(), all.end(), paid)) return true;
    }
  }
  return set_aside_holds_a_paid_order(slug);
}

size_t drop_idle_order_books(double idle_seconds) {
  std::vector<BookSlot*> slots;
  {
    std::lock_guard<std::mutex> g(books_mutex());
    for (auto& [_, s] : books()) slots.push_back(s.get());
  }
  size_t dropped = 0;
  auto now = std::chrono::steady_clock::now();
  for (auto* s : slots) {
    std::unique_lock<std::mutex> lock(s->mu, std::try_to_lock);
    if (!lock || s->book.size() == 0) continue;
    if (std::chrono::duration<double>(now - s->used).count() < idle_seconds) continue;
    s->book.release();
    ++dropped;
  }
  return dropped;
}

size_t write_order_indexes(double idle_seconds, bool at_stop) {
  std::vector<BookSlot*> slots;
  {
    std::lock_guard<std::mutex> g(books_mutex());
    for (auto& [_, s] : books()) slots.push_back(s.get());
  }
  size_t written = 0;
  for (auto* s : slots) {
    // At a stop a book in use (an order being recorded, a notice being noted) is waited for:
    // the next start reads what it leaves.
    std::unique_lock<std::mutex> lock(s->mu, std::defer_lock);
    if (at_stop)
      lock.lock();
    else if (!lock.try_lock())
      continue;
    if (!s->book.index_stale()) continue;
    auto idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->used).count();
    if (idle < idle_seconds) continue;
    try {
      auto file = orders_file_lock(s->slug, true);
      written += s->book.write_index();
    } catch (const std::exception& e) {
      checkout_log()->warn("Could not write the index of {}: {}", orders_path(s->slug).string(), e.what());
    }
  }
  return written;
}

size_t order_index_reads() { return g_index_reads.load(); }

std::string order_notice_recipient() {
  auto to = shared::text::trim(shared::env_or("STORE_ADMIN_EMAIL"));
  return to.empty() ? shared::text::trim(shared::env_or("FROM_EMAIL")) : to;
}

std::vector<std::string> order_notice_warnings() {
  auto set = [](const char* name) { return !shared::text::trim(shared::env_or(name)).empty(); };
  bool webhook = set("STRIPE_WEBHOOK_SECRET") || set("STRIPE_CONNECT_WEBHOOK_SECRET");
  if (!set("STRIPE_SECRET_KEY") && !webhook) return {};
  std::vector<std::string> out;
  if (order_notice_recipient().empty())
    out.push_back(
        "Store orders will reach no one: set STORE_ADMIN_EMAIL (or FROM_EMAIL) to be e-mailed each paid "
        "order to fulfil.");
  if (!webhook)
    out.push_back(
        "Paid store orders are not recorded: set STRIPE_WEBHOOK_SECRET to the signing secret of the Stripe "
        "webhook endpoint.");
  if (!base_url())
    out.push_back(
        "Store checkout and Stripe Connect onboarding are off until TOVRANE_BASE_URL is set to this server's "
        "public address (https://...): Stripe sends buyers and artists back there.");
  return out;
}

json stripe_connection_status() {
  auto set = [](const char* name) { return !shared::text::trim(shared::env_or(name)).empty(); };
  if (!set("STRIPE_SECRET_KEY") && !set("STRIPE_WEBHOOK_SECRET") && !set("STRIPE_CONNECT_WEBHOOK_SECRET"))
    return nullptr;
  auto warnings = order_notice_warnings();
  if (!warnings.empty()) {
    std::string text;
    for (const auto& w : warnings) text += (text.empty() ? "" : " ") + w;
    return {{"ok", false}, {"error", text}};
  }
  // The address itself is not shown: on the hosted service every account reads this entry.
  const char* setting = set("STORE_ADMIN_EMAIL") ? "STORE_ADMIN_EMAIL" : "FROM_EMAIL";
  return {{"ok", true},
          {"detail", std::string("Order e-mails go to the address in ") + setting + " (Stripe key not tested)"}};
}

bool send_order_notice(const std::string& slug, const std::string& order_id, const std::string& cutoff) {
  auto claimed = claim_notice(slug, order_id, cutoff);
  if (!claimed) return false;
  return send_claimed_notice(slug, *claimed);
}

std::string order_notice_id(const std::string& order_id) { return "order-notice-" + order_id; }

bool send_claimed_notice(const std::string& slug, const ordered_json& claimed) {
  auto order_id = text_of(claimed, "order_id");
  try {
    auto from = shared::text::trim(shared::env_or("FROM_EMAIL"));
    auto to = order_notice_recipient();
    if (to.empty()) {
      checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id,
                            "no STORE_ADMIN_EMAIL or FROM_EMAIL set");
      mark_notice(slug, order_id, "skipped", "No STORE_ADMIN_EMAIL or FROM_EMAIL set");
      return false;
    }
    auto html = shared::olvestra::render_notification(
        shared::olvestra::BRAND, "New Tovrane order, fulfill manually (" + slug + ")", notice_body(slug, claimed));
    shared::EmailOptions opts;
    if (!from.empty()) opts.from_addr = from;
    // A notice sent again after its sender stopped mid-send is the same message to the service.
    opts.idempotency_key = order_notice_id(order_id);
    shared::send_email(std::vector<std::string>{to}, "New Tovrane order - fulfill manually (" + slug + ")", html, opts);
    checkout_log()->info("Fulfillment notification sent to {} for order {}", to, order_id);
    mark_notice(slug, order_id, "sent");
    return true;
  } catch (const std::exception& e) {
    checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id, e.what());
    mark_notice(slug, order_id, "failed", e.what());
    return false;
  }
}

namespace {

// The shops that have a folder of their own under the data root.
std::vector<std::string> shop_slugs() {
  std::vector<std::string> out;
  std::error_code ec;
  auto root = _data_root();
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    auto slug = try_slug(e.path().filename().string());
    if (slug && *slug == e.path().filename().string()) out.push_back(*slug);
  }
  return out;
}

}  // namespace

std::vector<SetAsideBook> set_aside_books(const std::string& slug) {
  std::vector<SetAsideBook> out;
  std::error_code error;
  const auto paths = set_aside_paths(slug, error);
  if (error)
    out.push_back({orders_path(slug).filename().string() + ".corrupt-*", 0,
                   "the shop's folder cannot be listed (" + error.message() +
                       "); give the user this program runs as read access to it"});
  for (const auto& path : paths) {
    const auto held = held_before_fault(path);
    out.push_back({path.filename().string(), held->orders, held->error});
  }
  return out;
}

std::optional<SetAsideOrder> set_aside_order(const std::string& slug, const std::string& session_id) {
  return set_aside_order(slug, "stripe_session_id", session_id);
}

std::optional<SetAsideOrder> set_aside_order(const std::string& slug, const std::string& field,
                                             const std::string& value) {
  if (value.empty()) return std::nullopt;
  uint64_t HeldOrder::*hash = field == "order_id"            ? &HeldOrder::id_hash
                              : field == "stripe_session_id" ? &HeldOrder::session_hash
                                                             : &HeldOrder::intent_hash;
  const auto wanted = id_hash(value);
  // The newest book first: an order carried on from one book and set aside again with the next
  // stands in the later one as it was last.
  std::optional<SetAsideOrder> found;
  newest_held_first(set_aside_paths(slug), [&](const fs::path& path, const HeldOrders& held, const HeldOrder& h) {
    if (h.*hash != wanted) return false;
    // The hash only narrows the search: the order itself must hold the text.
    auto order = held_order_text(path, h);
    auto it = order.is_object() ? order.find(field) : order.end();
    if (it == order.end() || !it->is_string() || it->get_ref<const std::string&>() != value) return false;
    found = set_aside_order_of(path, held, h, std::move(order));
    return true;
  });
  return found;
}

size_t carry_from_set_aside(OrderBook& book, const SetAsideOrder& held, const std::string& why) {
  auto order = held.order;
  auto& notes = order["notes"];
  if (!notes.is_array()) notes = ordered_json::array();
  notes.push_back(
      {{"text", "Carried over from the set-aside " + held.file +
                    (held.whole ? std::string() : std::string(" (cut short there: its fields before the cut)")) + ": " +
                    why},
       {"timestamp", utc_iso_now()}});
  checkout_log()->warn("Order {} carried over from the set-aside {} into the shop's orders: {}",
                       text_of(order, "order_id"), held.file, why);
  return book.append(order);
}

namespace {

// The orders of a shop's set-aside books whose e-mail is still owed there (as each order stands
// in the newest book that holds it) and that the live book does not hold, carried into the live
// book: their notices then go out as its own do. Nothing is carried from behind a set-aside book
// that cannot be read (it may hold a later state), nor into a live book that does not read. The
// number carried.
size_t carry_owed_notices(const std::string& slug) {
  std::error_code error;
  const auto paths = set_aside_paths(slug, error);
  if (paths.empty()) return 0;
  std::vector<SetAsideOrder> owed;
  std::set<uint64_t> seen;
  newest_held_first(paths, [&](const fs::path& path, const HeldOrders& held, const HeldOrder& h) {
    if (!h.id_hash || !seen.insert(h.id_hash).second || !notice_owed(held.words[h.notice])) return false;
    auto order = held_order_text(path, h);
    if (order.is_object() && !text_of(order, "order_id").empty())
      owed.push_back(set_aside_order_of(path, held, h, std::move(order)));
    return false;
  });
  if (owed.empty()) return 0;
  (void)lock_orders(slug, false);  // a live book that does not read is not written here
  auto orders = lock_orders(slug);
  size_t carried = 0;
  for (const auto& o : owed) {
    if (orders->find("order_id", text_of(o.order, "order_id"))) continue;
    carry_from_set_aside(*orders.book, o, "its e-mail was still owed (" + o.notice + ")");
    ++carried;
  }
  if (carried) orders->save();
  return carried;
}

}  // namespace

namespace {

// The temporary files a process killed in a write left beside a shop's book (its journal's, its
// own, its index's): removed under the shop's orders lock, which every writer of them holds.
void remove_order_temporaries(const std::string& slug) {
  const auto file = orders_path(slug);
  const auto index_tmp = index_path(file).filename().string() + ".tmp-";
  auto leftovers = [&] {
    auto found = leftover_temporaries(file);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
      if (e.path().filename().string().rfind(index_tmp, 0) == 0) found.push_back(e.path());
    return found;
  };
  if (leftovers().empty()) return;
  try {
    auto lock = shop_file_lock(slug, "orders");
    for (const auto& path : leftovers()) {
      std::error_code ec;
      if (fs::remove(path, ec))
        checkout_log()->info("Removed {}, a temporary file an earlier process left behind", path.string());
      else if (ec)
        checkout_log()->warn("Could not remove {}, a temporary file an earlier process left behind: {}", path.string(),
                             ec.message());
    }
  } catch (const std::exception& e) {
    checkout_log()->warn("Could not remove the temporary files left beside {}: {}", file.string(), e.what());
  }
}

}  // namespace

size_t finish_order_journals() {
  size_t mended = 0;
  std::error_code ec;
  for (const auto& slug : shop_slugs()) {
    remove_order_temporaries(slug);
    if (!fs::exists(tail_journal_path(orders_path(slug)), ec)) continue;
    try {
      lock_orders(slug, false);  // reading the book finishes its journal
      ++mended;
    } catch (const OrdersUnreadable& e) {
      // The journal was dealt with unless it is still there (it could not be finished now).
      mended += !fs::exists(tail_journal_path(orders_path(slug)), ec);
      checkout_log()->error("The orders of {} cannot be read: {}", slug, e.what());
    } catch (const std::exception& e) {
      checkout_log()->error("Could not finish the interrupted write of {}: {}", orders_path(slug).string(), e.what());
    }
  }
  return mended;
}

std::vector<std::pair<std::string, std::string>> due_order_notices(const std::string& cutoff, bool new_only) {
  // Notices never tried (and claims left by a stopped sender) come before those that failed,
  // in every shop: a new order's notice never waits behind a round's worth of old failures.
  std::vector<std::pair<std::string, std::string>> due;  // slug, order id
  std::set<std::pair<std::string, std::string>> listed;
  const auto slugs = shop_slugs();
  for (const bool first : {true, false}) {
    if (!first && new_only) break;
    for (const auto& slug : slugs) {
      // A shop whose orders cannot be read keeps no other shop's notices back.
      std::vector<std::string> ids;
      try {
        ids = lock_orders(slug, false)->due_notices(cutoff, first);
      } catch (const std::exception& e) {
        if (first) checkout_log()->error("Order notifications of {} not sent: {}", slug, e.what());
        continue;
      }
      for (auto& id : ids)
        if (listed.emplace(slug, id).second) due.emplace_back(slug, std::move(id));
    }
  }
  return due;
}

namespace {

Round notice_round(const std::string& cutoff, bool new_only) {
  // Without an address a notice can only be noted "skipped" (and logged): once, not again at
  // every round.
  const bool no_address = order_notice_recipient().empty();
  // E-mails still owed in a set-aside book are carried into the live book first, and go out with
  // its own.
  for (const auto& slug : shop_slugs()) {
    try {
      carry_owed_notices(slug);
    } catch (const std::exception& e) {
      checkout_log()->error("Order notifications kept in the set-aside books of {} not sent: {}", slug, e.what());
    }
  }
  const auto due = due_order_notices(cutoff, new_only || no_address);
  Round r;
  for (const auto& [slug, id] : due) {
    if (r.claimed >= ORDER_NOTICES_PER_ROUND) {
      r.more = true;
      break;
    }
    if (!pace_send()) return r;
    std::optional<ordered_json> claimed;
    try {
      claimed = claim_notice(slug, id, cutoff);
    } catch (const std::exception& e) {
      // Its shop's file cannot be written now: the other shops' notices still go out.
      checkout_log()->error("Could not claim the notification of order {} of {}: {}", id, slug, e.what());
      continue;
    }
    if (!claimed) continue;
    ++r.claimed;
    if (send_claimed_notice(slug, *claimed)) ++r.sent;
  }
  // Orders recorded while the round ran are sent by the next one, at once.
  if (!r.more) r.more = !due_order_notices(utc_iso_now(), true).empty();
  return r;
}

}  // namespace

void start_order_notices() {
  for (const auto& w : order_notice_warnings()) checkout_log()->warn("{}", w);
  // A write a killed process left half done is finished at once, before the process serves
  // anything, not at the shop's next order.
  finish_order_journals();
  auto& l = loop();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.thread.joinable()) return;
  l.stopping = false;
  l.poked = false;
  l.thread = std::thread(run_rounds);
}

void poke_order_notices() {
  auto& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.thread.joinable()) return;
    l.poked = true;
  }
  l.cv.notify_all();
}

void stop_order_notices() {
  auto& l = loop();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.stopping = true;
    t = std::move(l.thread);
  }
  l.cv.notify_all();
  if (t.joinable()) t.join();
  write_order_indexes(0, true);
}

}  // namespace tovrane::storefront
