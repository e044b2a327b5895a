// A shop's orders.json through the order book kept between events: the file reads back as
// before (same fields, same order, same text), listings, files changed or broken by others,
// a kill in the middle of a write, and two shops' webhooks at once.
#include "storefront/shop_orders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "shared/db.h"
#include "shared/tovrane_utils.h"
#include "storefront/store_admin.h"
#include "storefront/stripe_webhook.h"

namespace tovrane::storefront {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

json session(const std::string& id, const std::string& slug, long long amount = 2500) {
  return {{"id", id},
          {"payment_intent", "pi_" + id},
          {"payment_status", "paid"},
          {"amount_total", amount},
          {"amount_subtotal", amount - 500},
          {"total_details", {{"amount_shipping", 500}, {"amount_tax", 0}}},
          {"currency", "eur"},
          {"customer_details", {{"email", "buyer@example.test"}, {"name", "Ana Ñúñez"}}},
          {"shipping_details", {{"name", "Ana"}, {"address", {{"line1", "1 Rue"}, {"country", "FR"}}}}},
          {"metadata", {{"shop_slug", slug}, {"source", "storefront"}}}};
}

std::string file_text(const std::string& slug) { return shared::read_text_file(orders_path(slug)).value_or(""); }

class ShopOrdersTest : public ::testing::Test {
 protected:
  testkit::TempDataDir dir_;
};

// An account stops counting among the accounts that own nothing yet (the connection gate's
// newcomers) only once a shop of its has a paid order: one noted as the payment is recorded,
// or found in a shop's order file written otherwise (a restored copy). A shop just opened, or
// one whose orders were never paid, does not count.
TEST_F(ShopOrdersTest, OnlyAPaidOrderMakesAShopsOwnerASeller) {
  auto shop = [](const std::string& slug, const std::string& account, const json& orders) {
    const auto folder = orders_path(slug).parent_path();
    shared::write_json_atomic(folder / "config.json", json{{"shop_name", slug}, {"shop_slug", slug}});
    shared::write_json_atomic(folder / "owner.json", json{{"account", account}});
    if (!orders.is_null()) shared::write_json_atomic(orders_path(slug), orders);
  };
  auto order = [](const std::string& id, const std::string& status, const std::string& notice) {
    return json{{"order_id", id},
                {"status", status},
                {"notification_status", notice},
                {"created_at", "2026-03-0" + id.substr(id.size() - 1) + "T10:00:00.000000+00:00"}};
  };
  shop("just-opened", "ann@example.com", nullptr);
  shop("never-paid", "ben@example.com",
       json::array({order("o1", "awaiting_payment", "not_due"), order("o2", "failed", "not_due")}));
  shop("shipped-unpaid", "cai@example.com", json::array({order("o3", "fulfilled", "not_due")}));
  shop("sold", "dee@example.com", json::array({order("o4", "failed", "not_due"), order("o5", "confirmed", "sent")}));
  shop("shipped", "eve@example.com",
       json::array({order("o6", "fulfilled", "sent"), order("o7", "fulfilled", "not_due")}));
  shop("older", "fay@example.com", json::array({order("o8", "paid", "sent")}));
  const std::pair<std::string, bool> accounts[] = {
      {"ann@example.com", false}, {"ben@example.com", false}, {"cai@example.com", false}, {"dee@example.com", true},
      {"eve@example.com", true},  {"fay@example.com", true},  {"gus@example.com", false}, {"", false}};
  for (const auto& [account, sells] : accounts) EXPECT_EQ(account_has_a_paid_shop_order(account), sells) << account;

  // The hosted role (shops have owners there): a payment recorded counts at once, before the
  // folder is next read.
  shared::db::set_database_url("postgresql://127.0.0.1:1/unused");
  create_order("just-opened", session("cs_first_sale", "just-opened"));
  shared::db::set_database_url("");
  EXPECT_TRUE(account_has_a_paid_shop_order("ann@example.com"));
  EXPECT_FALSE(account_has_a_paid_shop_order("ben@example.com"));
}

// The connection gate asks without waiting: every shop's orders take a while to read, so its
// question is answered from what is known while the read runs on a thread of its own, and the
// shop's owner counts once it is over.
TEST_F(ShopOrdersTest, TheGatesQuestionNeverWaitsForTheShopsOrders) {
  const auto folder = orders_path("sold").parent_path();
  shared::write_json_atomic(folder / "config.json", json{{"shop_name", "sold"}, {"shop_slug", "sold"}});
  shared::write_json_atomic(folder / "owner.json", json{{"account", "dee@example.com"}});
  shared::write_json_atomic(
      orders_path("sold"),
      json::array({{{"order_id", "o1"}, {"status", "confirmed"}, {"notification_status", "sent"}}}));
  EXPECT_FALSE(account_has_a_paid_shop_order("dee@example.com", false)) << "answered before the shops were read";
  bool counted = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !counted && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    counted = account_has_a_paid_shop_order("dee@example.com", false);
  EXPECT_TRUE(counted);
  EXPECT_FALSE(account_has_a_paid_shop_order("ann@example.com", false));
  stop_paid_order_scans();
}

// The record's fields in the order the store has always written them, and the file in the
// one writer's format (two-space indent, non-ASCII escaped). Orders already on disk keep
// their text, whatever order their keys are in, when another order is added or changed.
TEST_F(ShopOrdersTest, FileReadsBackAsWritten) {
  const std::string older = R"([
  {
    "amount_total": 900,
    "created_at": "2026-01-02T10:00:00.000000+00:00",
    "order_id": "ord_old",
    "status": "confirmed",
    "stripe_session_id": "cs_old"
  },
  "not an order"
])";
  shared::write_text_atomic(orders_path("book-shop"), older);
  auto order = create_order("book-shop", session("cs_new", "book-shop"));
  auto text = file_text("book-shop");
  // The earlier elements' text is untouched.
  EXPECT_EQ(text.substr(0, older.size() - 2), older.substr(0, older.size() - 2));

  auto list = ordered_json::parse(text);
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[2].items()) keys.push_back(k);
  const std::vector<std::string> expected = {"order_id",
                                             "stripe_session_id",
                                             "stripe_payment_intent",
                                             "status",
                                             "shop_slug",
                                             "amount_total",
                                             "amount_subtotal",
                                             "amount_shipping",
                                             "amount_tax",
                                             "currency",
                                             "customer_email",
                                             "customer_name",
                                             "shipping_name",
                                             "shipping_address",
                                             "metadata",
                                             "created_at",
                                             "updated_at",
                                             "fulfillment_status",
                                             "fulfillment_provider",
                                             "tracking_number",
                                             "tracking_url",
                                             "notes",
                                             "notification_status",
                                             "notified_at",
                                             "line_items"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(list[2]["customer_name"], "Ana Ñúñez");
  EXPECT_NE(text.find("Ana \\u00d1\\u00fa\\u00f1ez"), std::string::npos) << "non-ASCII is escaped";
  // The whole file is exactly what one dump of the list gives.
  EXPECT_EQ(text, list.dump(2, ' ', true));

  // A change to one order: the file is again one dump of the list, the change in place.
  auto updated = update_order_fulfillment("book-shop", order["order_id"].get<std::string>(), "shipped", "gelato",
                                          "TRK1", "", "sent today");
  ASSERT_TRUE(updated);
  text = file_text("book-shop");
  list = ordered_json::parse(text);
  EXPECT_EQ(text, list.dump(2, ' ', true));
  EXPECT_EQ(list[2]["status"], "fulfilled");
  EXPECT_EQ(list[2]["notes"][0]["text"], "sent today");
  EXPECT_EQ(list[0]["order_id"], "ord_old");
  EXPECT_EQ(text.substr(0, older.size() - 2), older.substr(0, older.size() - 2));

  // A repeated delivery of the same session records nothing new.
  create_order("book-shop", session("cs_new", "book-shop"));
  EXPECT_EQ(ordered_json::parse(file_text("book-shop")).size(), 3u);
}

// A notice claimed for sending whose sender never noted the outcome is due again once the
// claim is older than a send can take; a fresh claim is left to its sender.
TEST_F(ShopOrdersTest, StaleClaimsToSendANoticeAreDueAgain) {
  auto ago = [](int seconds) { return utc_iso_at(std::chrono::system_clock::now() - std::chrono::seconds(seconds)); };
  const int lease = static_cast<int>(ORDER_NOTICE_CLAIM_SECONDS);
  json list = json::array({
      {{"order_id", "fresh"}, {"notification_status", "sending"}, {"notification_claimed_at", ago(5)}},
      {{"order_id", "stale"}, {"notification_status", "sending"}, {"notification_claimed_at", ago(lease + 60)}},
      // Claimed by an earlier version, which noted no claim time: its last change stands for it.
      {{"order_id", "old-version"}, {"notification_status", "sending"}, {"updated_at", ago(lease * 10)}},
      {{"order_id", "old-recent"}, {"notification_status", "sending"}, {"updated_at", ago(5)}},
      {{"order_id", "sent"}, {"notification_status", "sent"}, {"notification_claimed_at", ago(lease * 10)}},
      {{"order_id", "pending"}, {"notification_status", "pending"}, {"updated_at", ago(5)}},
  });
  shared::write_text_atomic(orders_path("claims"), list.dump(2));
  auto due = lock_orders("claims", false)->due_notices(utc_iso_now());
  EXPECT_EQ(due, (std::vector<std::string>{"stale", "old-version", "pending"}));
}

TEST_F(ShopOrdersTest, ListingNewestFirstWithoutSortingTheBook) {
  // created_at as text, newest first; equal times keep file order; no time comes last.
  shared::write_text_atomic(orders_path("list-shop"), R"([
    {"order_id": "a", "created_at": "2026-03-01", "status": "paid"},
    {"order_id": "b", "status": "paid"},
    {"order_id": "c", "created_at": "2026-05-01", "status": "failed"},
    {"order_id": "d", "created_at": "2026-03-01", "status": "paid"},
    {"order_id": "e", "created_at": "2026-04-01", "status": "paid"}
  ])");
  auto ids = [](const ordered_json& orders) {
    std::string out;
    for (const auto& o : orders) out += o["order_id"].get<std::string>();
    return out;
  };
  struct Case {
    std::string status;
    size_t limit;
    std::string ids;
  } cases[] = {{"", 50, "ceadb"}, {"", 2, "ce"}, {"paid", 3, "ead"}, {"failed", 50, "c"}, {"none", 50, ""}};
  for (const auto& c : cases) EXPECT_EQ(ids(get_orders("list-shop", c.status, c.limit)), c.ids) << c.status;
  ASSERT_TRUE(get_order("list-shop", "d"));
  EXPECT_EQ((*get_order("list-shop", "d"))["created_at"], "2026-03-01");
  EXPECT_FALSE(get_order("list-shop", "zz"));
}

// The index takes an order's ids from the order itself: not from a nested object, whatever
// the keys' spelling or the strings' content.
TEST_F(ShopOrdersTest, IndexTakesOnlyEachOrdersOwnFields) {
  shared::write_text_atomic(orders_path("nest-shop"), R"([
  {"order_id": "a", "metadata": {"order_id": "inner", "stripe_session_id": "cs_inner"},
   "created_at": "2026-01-01", "stripe_session_id": "cs_a", "status": "paid"},
  {"order\u005fid": "b", "note": "has \"]}, [{ in it", "created_at": "2026-02-01", "status": "p\u0061id"},
  7
])");
  EXPECT_FALSE(get_order("nest-shop", "inner"));
  ASSERT_TRUE(get_order("nest-shop", "b"));
  EXPECT_EQ((*get_order("nest-shop", "b"))["note"], "has \"]}, [{ in it");
  auto paid = get_orders("nest-shop", "paid");
  ASSERT_EQ(paid.size(), 2u);
  EXPECT_EQ(paid[0]["order_id"], "b");
  EXPECT_EQ(paid[1]["order_id"], "a");
  create_order("nest-shop", session("cs_a", "nest-shop"));  // already recorded
  create_order("nest-shop", session("cs_inner", "nest-shop"));
  auto list = json::parse(file_text("nest-shop"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["stripe_session_id"], "cs_inner");
  EXPECT_EQ(list[2], 7);
}

// The book follows the file: replaced by hand, it is read again; unreadable, a listing says so
// (never an empty list) and leaves it, and the next order moves it aside rather than writing over
// it; the set-aside book is named with the orders it held.
TEST_F(ShopOrdersTest, FileChangedOrBrokenByOthers) {
  create_order("hand-shop", session("cs_1", "hand-shop"));
  ASSERT_EQ(get_orders("hand-shop").size(), 1u);
  shared::write_text_atomic(orders_path("hand-shop"), R"([{"order_id":"x","created_at":"1"},{"order_id":"y"}])");
  EXPECT_EQ(get_orders("hand-shop").size(), 2u);

  shared::write_text_atomic(orders_path("hand-shop"), "[{\"order_id\": \"keep\", broken");
  EXPECT_THROW(get_orders("hand-shop"), OrdersUnreadable);
  EXPECT_THROW(get_order("hand-shop", "x"), OrdersUnreadable);
  EXPECT_TRUE(set_aside_books("hand-shop").empty());
  EXPECT_EQ(file_text("hand-shop"), "[{\"order_id\": \"keep\", broken");
  create_order("hand-shop", session("cs_2", "hand-shop"));
  EXPECT_EQ(ordered_json::parse(file_text("hand-shop")).size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(orders_path("hand-shop").parent_path()))
    if (e.path().filename().string().rfind("orders.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(shared::read_text_file(e.path()).value_or(""), "[{\"order_id\": \"keep\", broken");
    }
  EXPECT_EQ(aside, 1);
  const auto named = set_aside_books("hand-shop");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].file.rfind("orders.json.corrupt-", 0), 0u);
  EXPECT_EQ(named[0].orders, 0u) << "no order of it is whole";

  // Emptied when idle, the book reads the file again.
  EXPECT_GE(drop_idle_order_books(0), 1u);
  EXPECT_EQ(get_orders("hand-shop").size(), 1u);
}

// A book that does not read as a list is set aside counted with the orders it really holds: the
// whole ones before its fault, in a list or in one wrapped as {"orders": [...]}; their sessions are
// known afterwards (a delivery of one of them is not sold again), and so is one that the fault cuts
// short after its session id.
TEST_F(ShopOrdersTest, ASetAsideBookIsCountedWithTheOrdersItHolds) {
  const std::string a = R"({"order_id": "a", "stripe_session_id": "cs_a", "status": "confirmed"})",
                    b = R"({"order_id": "b", "stripe_session_id": "cs_b", "status": "awaiting_payment"})";
  struct Case {
    const char* what;
    std::string text;
    size_t orders;
    std::vector<std::string> known;  // sessions found in it
  } cases[] = {
      {"wrapped, whole", R"({"orders": [)" + a + ", " + b + "]}", 2, {"cs_a", "cs_b"}},
      {"wrapped, cut in its second order", R"({"shop": "x", "orders": [)" + a + ", " + b.substr(0, 30), 1, {"cs_a"}},
      {"a list cut in its second order", "[" + a + ", " + b.substr(0, 30), 1, {"cs_a"}},
      {"a list cut in its second order after its session",
       "[" + a + ", " + b.substr(0, b.find(", \"status\"")),
       1,
       {"cs_a", "cs_b"}},
      {"a list then more", "[" + a + ", " + b + "] [", 2, {"cs_a", "cs_b"}},
      {"an object without orders", R"({"order": )" + a + "}", 0, {}},
      {"not JSON", "orders", 0, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto slug = "aside-" + std::to_string(n++);
    shared::write_text_atomic(orders_path(slug), c.text);
    create_order(slug, session("cs_new", slug));
    const auto named = set_aside_books(slug);
    ASSERT_EQ(named.size(), 1u) << c.what;
    EXPECT_EQ(named[0].orders, c.orders) << c.what;
    EXPECT_EQ(named[0].error, "") << c.what;
    for (const char* id : {"cs_a", "cs_b"}) {
      const bool known = std::find(c.known.begin(), c.known.end(), id) != c.known.end();
      EXPECT_EQ(set_aside_order(slug, id).has_value(), known) << c.what << " " << id;
    }
    // A delivery of a session it holds makes no order; the new sale stays the book's only one.
    for (const auto& id : c.known) create_order(slug, session(id, slug));
    EXPECT_EQ(ordered_json::parse(file_text(slug)).size(), 1u) << c.what;
  }
  EXPECT_EQ(set_aside_order("aside-0", "cs_b")->status, "awaiting_payment");
  EXPECT_TRUE(set_aside_order("aside-0", "cs_b")->whole);
  // The order cut after its session: known by its ids, its status cut away.
  const auto cut = set_aside_order("aside-3", "cs_b");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->whole);
  EXPECT_EQ(cut->status, "");
  EXPECT_EQ(cut->order, ordered_json::parse(R"({"order_id": "b", "stripe_session_id": "cs_b"})"));
  EXPECT_EQ(set_aside_order("aside-3", "order_id", "b")->order["stripe_session_id"], "cs_b");
}

// A process killed in the middle of a write leaves the file whole, with every order it had
// reported recorded.
TEST_F(ShopOrdersTest, KillDuringWriteLosesNothing) {
  // Large enough that the kill often lands inside a write.
  {
    std::string big = "[";
    for (int i = 0; i < 3000; ++i)
      big += (i ? "," : "") + json{{"order_id", "old_" + std::to_string(i)}, {"note", std::string(300, 'x')}}.dump();
    shared::write_text_atomic(orders_path("kill-shop"), big + "]");
  }
  // This process indexes the file before the writer starts, and must follow what it did.
  ASSERT_EQ(get_orders("kill-shop", "", 100000).size(), 3000u);
  const std::string reported = testkit::report_then_kill(
      [](int i) {
        auto id = "cs_k" + std::to_string(i);
        create_order("kill-shop", session(id, "kill-shop"));
        return id;
      },
      5);
  ASSERT_FALSE(reported.empty()) << "the writer stopped before it was killed";

  // The next process to use the book first finishes a write the kill cut short.
  const auto seen = get_orders("kill-shop", "", 100000).size();
  EXPECT_FALSE(fs::exists(orders_path("kill-shop").string() + ".journal"));
  auto list = json::parse(file_text("kill-shop"), nullptr, false);
  ASSERT_TRUE(list.is_array()) << "the file is whole";
  std::set<std::string> sessions;
  for (const auto& o : list)
    if (o.contains("stripe_session_id")) sessions.insert(o["stripe_session_id"].get<std::string>());
  std::istringstream lines(reported);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    EXPECT_TRUE(sessions.count(id)) << id << " was reported and is missing";
  }
  EXPECT_EQ(list.size(), 3000u + sessions.size());
  EXPECT_EQ(seen, list.size());

  // The index made from the mended file finds every order by its id and session, in full.
  for (const auto& o : list) {
    auto found = get_order("kill-shop", o["order_id"].get<std::string>());
    ASSERT_TRUE(found) << o["order_id"];
    EXPECT_EQ(json(*found), o);
  }
  std::istringstream again(reported);
  std::string first;
  std::getline(again, first);
  const auto size_before = file_text("kill-shop").size();
  create_order("kill-shop", session(first, "kill-shop"));  // a repeated delivery adds nothing
  EXPECT_EQ(file_text("kill-shop").size(), size_before);
  auto added = create_order("kill-shop", session("cs_after", "kill-shop"));
  auto newest = get_orders("kill-shop", "", 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["order_id"], added["order_id"]);
  auto after = json::parse(file_text("kill-shop"));
  ASSERT_EQ(after.size(), list.size() + 1);
  EXPECT_EQ(after.back()["stripe_session_id"], "cs_after");
}

// A write cut short at each point it can be: the journal beside the file holds the new tail
// and where it starts, and the next reader of the book writes it again, or sets it aside
// when it is not for this file. A journal of the earliest form (inode and offset only) says
// nothing of what it replaced: it mends only a file that does not read whole without it, since
// one put back from a backup names the same inode as the book that has moved on since.
TEST_F(ShopOrdersTest, HalfDoneWriteIsFinishedFromItsJournal) {
  const auto path = orders_path("torn-shop");
  const auto journal = path.string() + ".journal";
  create_order("torn-shop", session("cs_a", "torn-shop"));
  create_order("torn-shop", session("cs_b", "torn-shop"));
  const auto before = file_text("torn-shop");
  create_order("torn-shop", session("cs_c", "torn-shop"));
  const auto after = file_text("torn-shop");
  // The new order goes after the last one: everything up to the closing bracket stays.
  ASSERT_EQ(after.compare(0, before.size() - 2, before, 0, before.size() - 2), 0);
  const size_t at = before.size() - 2;
  auto inode = [&] { return file_version(path).value().inode; };
  auto put_file = [&](const std::string& text) {  // in place, as a killed writer leaves it
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto put_journal = [&](const std::string& text) { std::ofstream(journal, std::ios::binary) << text; };
  const std::string head = "{\"inode\":" + std::to_string(inode()) + ",\"offset\":" + std::to_string(at) + "}\n";

  struct Case {
    const char* what;
    std::string file, journal, expected;
  } cases[] = {
      {"killed before the first byte: reads whole as it stands", before, head + after.substr(at), before},
      {"killed in the middle", after.substr(0, at + 40), head + after.substr(at), after},
      {"killed before the file was cut: reads whole as it stands", after + std::string(before.size(), ' '),
       head + after.substr(at), after + std::string(before.size(), ' ')},
      {"killed before the journal went", after, head + after.substr(at), after},
      {"journal of a file since replaced", before,
       "{\"inode\":" + std::to_string(inode() + 1) + ",\"offset\":" + std::to_string(at) + "}\n" + after.substr(at),
       before},
  };
  for (const auto& c : cases) {
    put_file(c.file);
    put_journal(c.journal);
    drop_idle_order_books(0);
    EXPECT_EQ(get_orders("torn-shop").size(), json::parse(c.expected).size()) << c.what;
    EXPECT_EQ(file_text("torn-shop"), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(journal)) << c.what;
  }

  // At start-up the background rounds finish such a write before any order comes.
  put_file(after.substr(0, at + 10));
  put_journal(head + after.substr(at));
  EXPECT_EQ(finish_order_journals(), 1u);
  EXPECT_EQ(file_text("torn-shop"), after);
  EXPECT_EQ(finish_order_journals(), 0u);

  // A journal that cannot be read is set aside; the file is read as it stands.
  put_file(after);
  put_journal("not a journal");
  drop_idle_order_books(0);
  EXPECT_EQ(get_orders("torn-shop").size(), 3u);
  EXPECT_FALSE(fs::exists(journal));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    aside += e.path().filename().string().rfind("orders.json.journal.corrupt-", 0) == 0;
  EXPECT_EQ(aside, 1);

  // Later events go on in place from the mended file.
  create_order("torn-shop", session("cs_d", "torn-shop"));
  auto list = ordered_json::parse(file_text("torn-shop"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["stripe_session_id"], "cs_d");
  EXPECT_EQ(file_text("torn-shop"), list.dump(2, ' ', true));
}

// Webhooks for two shops at once: each shop's file holds exactly its own orders, every one.
// A shop's lock is its own: one shop held does not stop the other's orders.
TEST_F(ShopOrdersTest, TwoShopsAtOnceKeepTheirOwnOrders) {
  const int per_thread = 15;
  std::vector<std::thread> threads;
  for (const std::string slug : {"shop-one", "shop-two"})
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([slug, t] {
        for (int i = 0; i < per_thread; ++i)
          create_order(slug, session(slug + "_" + std::to_string(t) + "_" + std::to_string(i), slug));
      });
  for (auto& t : threads) t.join();
  for (const std::string slug : {"shop-one", "shop-two"}) {
    auto list = json::parse(file_text(slug));
    ASSERT_EQ(list.size(), 3u * per_thread) << slug;
    std::set<std::string> sessions;
    for (const auto& o : list) {
      EXPECT_EQ(o["shop_slug"], slug);
      EXPECT_EQ(o["stripe_session_id"].get<std::string>().rfind(slug + "_", 0), 0u);
      sessions.insert(o["stripe_session_id"].get<std::string>());
    }
    EXPECT_EQ(sessions.size(), 3u * per_thread);
  }

  auto held = lock_orders("shop-one");
  auto other = std::async(std::launch::async, [] { return create_order("shop-two", session("cs_free", "shop-two")); });
  // A guard against a hang, not a timing check: the other shop's order goes through while
  // this shop's book is held.
  ASSERT_EQ(other.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(other.get()["stripe_session_id"], "cs_free");
}

// A round tries at most ORDER_NOTICES_PER_ROUND notices: a new order's notice comes before
// notices that failed earlier, whichever shop they are in.
TEST_F(ShopOrdersTest, NewNoticesComeBeforeEarlierFailuresInARound) {
  json failed = json::array();
  for (int i = 0; i < 25; ++i)
    failed.push_back({{"order_id", "old_" + std::to_string(i)},
                      {"notification_status", "failed"},
                      {"notification_attempted_at", "2026-01-01T00:00:00.000000+00:00"}});
  shared::write_text_atomic(orders_path("a-failing-shop"), failed.dump(2));
  shared::write_text_atomic(
      orders_path("b-new-shop"),
      json::array({{{"order_id", "new"}, {"notification_status", "pending"}, {"updated_at", utc_iso_now()}}}).dump(2));
  const auto cutoff = utc_iso_at(std::chrono::system_clock::now() + std::chrono::seconds(1));
  auto due = due_order_notices(cutoff, false);
  ASSERT_EQ(due.size(), 26u);
  EXPECT_EQ(due.front(), (std::pair<std::string, std::string>{"b-new-shop", "new"}));
  EXPECT_EQ(due[1], (std::pair<std::string, std::string>{"a-failing-shop", "old_0"}));
  due = due_order_notices(cutoff, true);
  ASSERT_EQ(due.size(), 1u) << "without an address only the new ones";

  // A shop whose orders cannot be opened (its lock file's place is taken by a folder) keeps the
  // other shops' notices in the round.
  fs::create_directories(orders_path("c-broken-shop").parent_path() / ".orders.lock");
  due = due_order_notices(cutoff, false);
  EXPECT_EQ(due.size(), 26u);
}

// The running process follows a file edited in place by someone else even when the edit kept
// its size and put its modification time back: the change time moved.
TEST_F(ShopOrdersTest, ASameSizeEditWithItsTimePutBackIsSeen) {
  const auto path = orders_path("edited");
  shared::write_text_atomic(path, json::array({{{"order_id", "ord_a"}, {"status", "confirmed"}},
                                               {{"order_id", "ord_b"}, {"status", "confirmed"}}})
                                      .dump(2));
  ASSERT_EQ(get_orders("edited", "confirmed").size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto text = file_text("edited");
  text.replace(text.find("confirmed"), 9, "cancelled");
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << text;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(fs::file_size(path), static_cast<uintmax_t>(st.st_size));
  EXPECT_EQ(get_orders("edited", "cancelled").size(), 1u);
  EXPECT_EQ(get_orders("edited", "confirmed").size(), 1u);
}

// A stop writes the index of a book that an order is still using: it waits for the order
// instead of passing the book over, so the next start reads the index.
TEST_F(ShopOrdersTest, AStopWritesTheIndexOfABookInUse) {
  const std::string slug = "busy-at-stop";
  ordered_json list = ordered_json::array();
  for (int i = 0; i < 800; ++i)
    list.push_back(
        {{"order_id", "ord_" + std::to_string(i)}, {"status", "confirmed"}, {"note", std::string(400, 'x')}});
  shared::write_text_atomic(orders_path(slug), list.dump(2, ' ', true));
  create_order(slug, session("cs_last", slug));
  std::promise<void> held;
  std::thread order([&] {
    auto book = lock_orders(slug);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an order on its way
  });
  held.get_future().wait();
  EXPECT_EQ(write_order_indexes(0, true), 1u);
  order.join();
  EXPECT_TRUE(fs::exists(orders_path(slug).string() + ".index"));
  drop_idle_order_books(0);
  const auto reads = order_index_reads();
  EXPECT_EQ(get_orders(slug, "", 1).at(0)["stripe_session_id"], "cs_last");
  EXPECT_EQ(order_index_reads(), reads + 1);
}

// An orders file that cannot be read is moved aside under a name of its own: never over a copy
// moved aside before in the same second (by this process or another).
TEST_F(ShopOrdersTest, AFileMovedAsideNeverReplacesAnEarlierCopy) {
  const auto path = orders_path("broken-twice");
  const auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  };
  // Copies already moved aside this second and the next.
  const auto now = std::time(nullptr);
  for (auto t : {now, now + 1}) shared::write_text_atomic(path.string() + ".corrupt-" + stamp(t), "earlier copy");
  for (const char* broken : {"[{\"first\": ", "[{\"second\": "}) {
    shared::write_text_atomic(path, broken);
    create_order("broken-twice", session(std::string("cs_") + broken[3], "broken-twice"));
  }
  std::multiset<std::string> aside;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().rfind("orders.json.corrupt-", 0) == 0)
      aside.insert(shared::read_text_file(e.path()).value_or(""));
  EXPECT_EQ(aside, (std::multiset<std::string>{"earlier copy", "earlier copy", "[{\"first\": ", "[{\"second\": "}));
}

// A large orders file gets an index beside it once its book is quiet, so that the first event
// or listing of the next process reads the index instead of the whole file. The index is only
// believed while it describes the file exactly: after a kill that left it behind the file, an
// edit in place that kept the file's size and modification time, or damage to the index
// itself, the file is read and no order is missed or made twice.
TEST_F(ShopOrdersTest, IndexBesideALargeFileIsUsedOnlyWhileCurrent) {
  const std::string slug = "big-shop";
  const auto path = orders_path(slug);
  const fs::path index = path.string() + ".index";
  ordered_json list = ordered_json::array();
  for (int i = 0; i < 3000; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T%06d", i);
    const auto n = std::to_string(i);
    list.push_back({{"order_id", "ord_" + n},
                    {"stripe_session_id", "cs_" + n},
                    {"stripe_payment_intent", "pi_" + n},
                    {"status", "confirmed"},
                    {"created_at", created},
                    {"notification_status", "sent"},
                    {"note", std::string(400, 'x')}});
  }
  shared::write_text_atomic(path, list.dump(2, ' ', true));
  auto restart = [] { drop_idle_order_books(0); };  // what the next process starts from
  auto newest = [&](const std::string& status = "") {
    auto l = get_orders(slug, status, 1);
    return l.empty() ? std::string() : l[0]["order_id"].get<std::string>();
  };

  ASSERT_EQ(newest(), "ord_2999");
  EXPECT_FALSE(fs::exists(index)) << "written once the book is quiet, not on an order's way";
  EXPECT_EQ(write_order_indexes(0), 1u);
  ASSERT_TRUE(fs::exists(index));
  EXPECT_EQ(write_order_indexes(0), 0u) << "nothing changed since";

  // After a stop the index is read, and finds orders by each of their ids.
  restart();
  auto reads = order_index_reads();
  EXPECT_EQ(newest(), "ord_2999");
  EXPECT_EQ(order_index_reads(), reads + 1);
  EXPECT_EQ(json(get_order(slug, "ord_17").value()), json(list[17]));
  const auto size_before = fs::file_size(path);
  create_order(slug, session("cs_17", slug));  // a repeated delivery of an old order
  EXPECT_EQ(fs::file_size(path), size_before);
  const auto added = create_order(slug, session("cs_new", slug));

  // Killed before the index was written again: it no longer matches, and the file is read.
  restart();
  reads = order_index_reads();
  EXPECT_EQ(newest(), added["order_id"]);
  EXPECT_EQ(order_index_reads(), reads);
  const auto size_after = fs::file_size(path);
  create_order(slug, session("cs_new", slug));
  EXPECT_EQ(fs::file_size(path), size_after) << "the new order is found: no second one";

  // An edit in place far from the end (outside the checksummed last mebibyte), with the
  // file's size and modification time put back.
  EXPECT_EQ(write_order_indexes(0), 1u);
  restart();
  {
    const auto text = file_text(slug);
    const auto at = text.find("\"status\": \"confirmed\"");
    ASSERT_LT(at, size_after - (1u << 20));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at + 11));
      f << "cancelled";
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(fs::file_size(path), size_after);
  }
  reads = order_index_reads();
  EXPECT_EQ(newest("cancelled"), "ord_0");
  EXPECT_EQ(order_index_reads(), reads);

  // A damaged index is not read.
  EXPECT_EQ(write_order_indexes(0), 1u);
  const auto good = shared::read_text_file(index).value();
  const auto expected = json(get_orders(slug, "", 20));
  struct Damage {
    const char* what;
    std::string text;
  } damages[] = {
      {"a byte changed in the middle",
       [&] {
         auto t = good;
         t[t.size() / 2] ^= 0x40;
         return t;
       }()},
      {"cut short", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not an index", "[]"},
  };
  for (const auto& d : damages) {
    { std::ofstream(index, std::ios::binary | std::ios::trunc) << d.text; }
    restart();
    reads = order_index_reads();
    EXPECT_EQ(json(get_orders(slug, "", 20)), expected) << d.what;
    EXPECT_EQ(json(get_order(slug, "ord_2998").value()), json(list[2998])) << d.what;
    EXPECT_EQ(order_index_reads(), reads) << d.what;
  }
}

}  // namespace
}  // namespace tovrane::storefront
