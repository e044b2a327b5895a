#include "storefront/shop_orders.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/order_lines.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"
#include "web/memory_release.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A notice to send. With a cutoff (a retry round), only one whose last change came before
// it: a notice that became due or failed since belongs to the delivery at hand.
template <typename Json>
bool notice_due(const Json& order, const std::string& cutoff = "") {
  auto it = order.find("notification_status");
  if (it == order.end() || !it->is_string()) return false;
  const auto& s = it->template get_ref<const std::string&>();
  if (s != "pending" && s != "failed" && s != "skipped") return false;
  if (cutoff.empty()) return true;
  auto stamp = order.find("notification_attempted_at");
  if (stamp == order.end() || !stamp->is_string()) stamp = order.find("updated_at");
  // Both are times of utc_iso_now, which sort as text.
  return stamp == order.end() || !stamp->is_string() || stamp->template get_ref<const std::string&>() < cutoff;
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
  if (!o.is_object() || !notice_due(o, cutoff)) return std::nullopt;
  o["notification_status"] = "sending";
  orders->put(*i, o);
  orders->save();
  return o;
}

void mark_notice(const std::string& slug, const std::string& order_id, const std::string& status,
                 const std::string& error = "") {
  try {
    auto orders = lock_orders(slug);
    auto i = orders->find("order_id", order_id);
    if (!i) return;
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
  std::string cutoff;  // time of the last poke
  bool stopping = false;
  std::thread thread;
};
NoticeLoop& loop() {
  // Never destroyed: a process that ends without stopping the rounds must not trip over
  // a running thread's destructor.
  static NoticeLoop* l = new NoticeLoop;
  return *l;
}

// Order books no event or listing used for this long are emptied (read again when needed).
constexpr double kIdleBookSeconds = 30;

void run_rounds() {
  using Clock = std::chrono::steady_clock;
  auto& l = loop();
  std::string cutoff = utc_iso_now();
  // A write a killed process left half done is finished at once, not at the shop's next order.
  finish_order_journals();
  bool round = true;
  auto next_round = Clock::now();
  for (;;) {
    if (round) {
      try {
        auto sent = retry_order_notices(cutoff);
        if (sent > 0) checkout_log()->info("Order notifications sent on retry: {}", sent);
      } catch (const std::exception& e) {
        checkout_log()->error("Order notification retry failed: {}", e.what());
      }
      next_round = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(ORDER_NOTICE_RETRY_SECONDS));
    }
    // What an emptied book held goes back to the system at once (the web process's idle
    // trim has usually run before a book is idle long enough).
    if (drop_idle_order_books(kIdleBookSeconds) > 0) app::release_free_memory();
    std::unique_lock<std::mutex> lock(l.mu);
    auto wake = std::min(next_round, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(kIdleBookSeconds / 2)));
    l.cv.wait_until(lock, wake, [&] { return l.poked || l.stopping; });
    if (l.stopping) return;
    if (l.poked) {
      cutoff = l.cutoff;
      l.poked = false;
      round = true;
    } else {
      round = Clock::now() >= next_round;
      if (round) cutoff = utc_iso_now();
    }
  }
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

fs::path journal_path(const fs::path& orders_file) {
  auto p = orders_file;
  p += ".journal";
  return p;
}

// Writes the bytes at the offset, cuts the file after them and flushes it.
void write_in_place(const fs::path& path, unsigned long long at, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(at + bytes.size())) != 0) fail("cannot cut");
  if (::fdatasync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) throw std::runtime_error("cannot close " + path.string() + ": " + std::strerror(errno));
}

struct BookSlot {
  std::mutex mu;
  OrderBook book;
  std::chrono::steady_clock::time_point used;
  explicit BookSlot(fs::path p) : book(std::move(p)) {}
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

ordered_json OrderBook::at(size_t i) const {
  auto o = ordered_json::parse(entries_.at(i).text, nullptr, false);
  return o.is_discarded() ? ordered_json(nullptr) : o;
}

std::optional<size_t> OrderBook::find(const std::string& field, const std::string& value) const {
  const auto& m = field == "order_id" ? by_id_ : field == "stripe_session_id" ? by_session_ : by_intent_;
  auto it = m.find(value);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void OrderBook::index(size_t i, const ordered_json& order) {
  auto& e = entries_[i];
  e.text = element_text(order);
  e.created_at.clear();
  e.status.clear();
  e.order_id.clear();
  e.notice.clear();
  e.notice_stamp.clear();
  e.stamped = false;
  if (!order.is_object()) return;
  auto text = [&](const char* key) -> const std::string* {
    auto it = order.find(key);
    return it != order.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (auto v = text("created_at")) e.created_at = *v;
  if (auto v = text("status")) e.status = *v;
  if (auto v = text("notification_status")) e.notice = *v;
  auto stamp = text("notification_attempted_at");
  if (!stamp) stamp = text("updated_at");
  if (stamp) {
    e.notice_stamp = *stamp;
    e.stamped = true;
  }
  // The first order carrying an id is the one found (the ids never change once recorded).
  if (auto v = text("order_id")) {
    e.order_id = *v;
    by_id_.emplace(*v, i);
  }
  if (auto v = text("stripe_session_id")) by_session_.emplace(*v, i);
  if (auto v = text("stripe_payment_intent")) by_intent_.emplace(*v, i);
}

void OrderBook::mark_changed(size_t i) { changed_from_ = std::min(changed_from_, i); }

void OrderBook::put(size_t i, const ordered_json& order) {
  index(i, order);
  mark_changed(i);
}

size_t OrderBook::append(const ordered_json& order) {
  entries_.emplace_back();
  index(entries_.size() - 1, order);
  mark_changed(entries_.size() - 1);
  return entries_.size() - 1;
}

void OrderBook::release() {
  std::vector<Entry>().swap(entries_);
  std::vector<unsigned long long>().swap(offsets_);
  by_id_.clear();
  by_session_.clear();
  by_intent_.clear();
  loaded_ = false;
  readable_ = true;
  version_.reset();
  file_size_ = 0;
  written_ = 0;
  changed_from_ = 0;
}

void OrderBook::load(bool for_write) {
  release();
  // A write a killed process left half done is completed first (an error here is raised:
  // the file must not be read, or moved aside, while its journal can still mend it).
  finish_orders_journal(path_);
  auto before = file_version(path_);
  if (before) {
    auto text = shared::read_text_file(path_);
    auto list = text ? ordered_json::parse(*text, nullptr, false) : ordered_json(nullptr);
    text.reset();
    if (list.is_discarded() || !list.is_array()) {
      if (!for_write) {
        // A listing shows nothing and keeps the file as it is; the next write moves it aside.
        readable_ = false;
        version_ = before;
        return;
      }
      // Moved aside (and logged), so that a write never replaces the artist's orders by less.
      read_for_write(path_, true);
      load(false);
      if (!loaded_) throw std::runtime_error("cannot read " + path_.string());
      return;
    }
    entries_.reserve(list.size());
    for (auto& o : list) {
      append(o);
      o = nullptr;  // freed as it goes: a large file is not held twice
    }
    note_layout();
  }
  written_ = entries_.size();
  changed_from_ = entries_.size();
  loaded_ = true;
  version_ = before;
}

void OrderBook::refresh(bool for_write) {
  if (loaded_ && file_version(path_) == version_) return;
  if (!loaded_ && !readable_ && !for_write && file_version(path_) == version_) return;
  load(for_write);
}

void OrderBook::note_layout() {
  std::vector<unsigned long long>().swap(offsets_);
  file_size_ = 0;
  if (entries_.empty()) return;  // written whole at the next save
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string buf;
  unsigned long long pos = 0;
  auto expect = [&](std::string_view piece) {
    buf.resize(piece.size());
    in.read(buf.data(), static_cast<std::streamsize>(piece.size()));
    if (static_cast<size_t>(in.gcount()) != piece.size() || std::string_view(buf) != piece) return false;
    pos += piece.size();
    return true;
  };
  std::vector<unsigned long long> starts;
  starts.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!expect(i ? kBetween : kOpen)) return;
    starts.push_back(pos);
    if (!expect(entries_[i].text)) return;
  }
  if (!expect(kClose) || in.peek() != std::char_traits<char>::eof()) return;
  offsets_ = std::move(starts);
  file_size_ = pos;
}

void OrderBook::save() {
  try {
    if (!save_tail()) save_whole();
  } catch (...) {
    release();
    throw;
  }
}

void OrderBook::save_whole() {
  size_t total = 4;
  for (const auto& e : entries_) total += e.text.size() + 4;
  std::string out;
  std::vector<unsigned long long> starts;
  if (entries_.empty()) {
    out = "[]";
  } else {
    out.reserve(total);
    starts.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      out += i ? kBetween : kOpen;
      starts.push_back(out.size());
      out += entries_[i].text;
    }
    out += kClose;
  }
  fs::create_directories(path_.parent_path());
  shared::write_text_atomic(path_, out);
  offsets_ = std::move(starts);
  file_size_ = out.size();
  written_ = changed_from_ = entries_.size();
  version_ = file_version(path_);
  loaded_ = true;
}

bool OrderBook::save_tail() {
  const size_t n = entries_.size();
  if (written_ == 0 || offsets_.size() != written_ || !version_) return false;
  if (changed_from_ >= n) return true;  // nothing changed
  const size_t from = changed_from_;
  // From the first changed element on, or (only new orders) from the list's closing bracket.
  const unsigned long long at = from < written_ ? offsets_[from] : file_size_ - kClose.size();
  if (file_size_ - at > kTailBytes) return false;
  std::string tail;
  std::vector<unsigned long long> starts;
  for (size_t k = from; k < n; ++k) {
    if (k > from || from >= written_) tail += kBetween;
    starts.push_back(at + tail.size());
    tail += entries_[k].text;
    if (tail.size() > kTailBytes) return false;
  }
  tail += kClose;

  const auto journal = journal_path(path_);
  shared::write_text_atomic(journal, json{{"inode", version_->inode}, {"offset", at}}.dump() + "\n" + tail);
  write_in_place(path_, at, tail);
  std::error_code ec;
  fs::remove(journal, ec);  // left behind, it would only write the same bytes again

  offsets_.resize(from);
  offsets_.insert(offsets_.end(), starts.begin(), starts.end());
  file_size_ = at + tail.size();
  written_ = changed_from_ = n;
  version_ = file_version(path_);
  return true;
}

bool finish_orders_journal(const fs::path& orders_file) {
  const auto journal = journal_path(orders_file);
  std::error_code ec;
  if (!fs::exists(journal, ec)) return false;
  auto text = shared::read_text_file(journal);
  if (!text) throw std::runtime_error("cannot read " + journal.string());
  auto nl = text->find('\n');
  auto head = nl == std::string::npos ? json(nullptr) : json::parse(text->substr(0, nl), nullptr, false);
  if (!head.is_object() || !head.contains("inode") || !head["inode"].is_number_unsigned() || !head.contains("offset") ||
      !head["offset"].is_number_unsigned()) {
    auto aside = journal;
    aside += ".corrupt-" + shared::local_time_format("%Y%m%d-%H%M%S");
    fs::rename(journal, aside, ec);
    checkout_log()->error("The journal of {} cannot be read - kept aside as {}", orders_file.string(),
                          aside.filename().string());
    return false;
  }
  const auto inode = head["inode"].get<unsigned long long>();
  const auto at = head["offset"].get<unsigned long long>();
  auto now = file_version(orders_file);
  if (!now || now->inode != inode || static_cast<unsigned long long>(now->size) < at) {
    // The file was replaced since (its write had finished): the journal is for an older one.
    fs::remove(journal, ec);
    return false;
  }
  write_in_place(orders_file, at, std::string_view(*text).substr(nl + 1));
  fs::remove(journal, ec);
  checkout_log()->warn("Finished the write of {} that an earlier process left half done", orders_file.string());
  return true;
}

std::vector<ordered_json> OrderBook::newest(const std::string& status, size_t limit) const {
  std::vector<size_t> kept;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.text.empty() || e.text[0] != '{') continue;
    if (!status.empty() && e.status != status) continue;
    kept.push_back(i);
  }
  // Newest first; equal times keep their file order.
  auto later = [&](size_t a, size_t b) {
    const auto &x = entries_[a].created_at, &y = entries_[b].created_at;
    return x != y ? x > y : a < b;
  };
  size_t n = std::min(limit, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), later);
  std::vector<ordered_json> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(at(kept[k]));
  return out;
}

std::vector<std::string> OrderBook::due_notices(const std::string& cutoff) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.order_id.empty() || (e.notice != "pending" && e.notice != "failed" && e.notice != "skipped")) continue;
    if (cutoff.empty() || !e.stamped || e.notice_stamp < cutoff) out.push_back(e.order_id);
  }
  return out;
}

LockedOrders lock_orders(const std::string& slug, bool for_write) {
  auto path = orders_path(slug);
  BookSlot* slot;
  {
    std::lock_guard<std::mutex> g(books_mutex());
    auto& s = books()[path.string()];
    if (!s) s = std::make_unique<BookSlot>(path);
    slot = s.get();
  }
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->used = std::chrono::steady_clock::now();
  slot->book.refresh(for_write);
  return {std::move(lock), &slot->book};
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

size_t finish_order_journals() {
  size_t mended = 0;
  std::error_code ec;
  for (const auto& slug : shop_slugs()) {
    if (!fs::exists(journal_path(orders_path(slug)), ec)) continue;
    try {
      lock_orders(slug, false);  // reading the book finishes its journal
      ++mended;
    } catch (const std::exception& e) {
      checkout_log()->error("Could not finish the interrupted write of {}: {}", orders_path(slug).string(), e.what());
    }
  }
  return mended;
}

size_t retry_order_notices(const std::string& cutoff) {
  // Without an address every send would only be skipped again: leave the orders as they are.
  if (order_notice_recipient().empty()) return 0;
  std::vector<std::pair<std::string, std::string>> due;  // slug, order id
  for (const auto& slug : shop_slugs())
    for (auto& id : lock_orders(slug, false)->due_notices(cutoff)) due.emplace_back(slug, std::move(id));
  size_t sent = 0, tried = 0;
  for (const auto& [slug, id] : due) {
    if (tried++ >= ORDER_NOTICES_PER_ROUND) break;
    if (send_order_notice(slug, id, cutoff)) ++sent;
  }
  return sent;
}

void start_order_notices() {
  for (const auto& w : order_notice_warnings()) checkout_log()->warn("{}", w);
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
    l.cutoff = utc_iso_now();
  }
  l.cv.notify_one();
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
}

}  // namespace tovrane::storefront
