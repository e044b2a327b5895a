// A look-up that leaves a possible duplicate at a vendor (two Printful sync products of one
// name, an extra Gelato product the drop made that Gelato refuses to remove) lists it once in
// possible_duplicates.json, in the artist's words, for Needs Attention; a dismissed one stays
// dismissed, and the list keeps only the newest.
#include "worker/possible_duplicates.h"

#include <gtest/gtest.h>

#include "fakes/fake_gelato.h"
#include "fakes/fake_printful.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "providers/gelato.h"
#include "providers/printful.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "worker/disk_wait.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::FakeGelato;
using testkit::FakePrintful;
using testkit::LogCapture;
using testkit::Reply;

// Drives duplicates from a vendor look-up, or from a direct note, into the notice list and reads
// the list back from disk. Set-up points both providers at fakes and connects their duplicate
// reports to the list; a look-up then reports what it finds, and notices() shows what was stored.
// The redirects, the report handler and the template cache are shared by the whole process, so
// tear-down resets them while the fakes still exist. Each test has its own data directory and so
// starts with an empty list.
class PossibleDuplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    printful.redirect(FakePrintful::kHost);
    gelato.redirect(FakeGelato::kHost);
    providers::gelato::clear_template_cache();
    show_possible_duplicates();
  }
  void TearDown() override {
    providers::set_duplicate_shown(nullptr);
    shared::http::clear_redirects();
    providers::gelato::clear_template_cache();
  }

  fs::path file() const { return possible_duplicates_file(data.path()); }
  json notices() const { return read_possible_duplicates(data.path()); }

  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  FakePrintful printful{"pf-token", "777"};
  FakeGelato gelato{"gelato-key", "store-1"};
};

// The token and store id match those given to the fake. The single template makes each drop create
// exactly one product, named from the title and the template: "Dusk | Poster".
const json kPrintfulSettings = {{"PRINTFUL_TOKEN", "pf-token"},
                                {"PRINTFUL_STORE_ID", "777"},
                                {"printful_templates", {{{"name", "Poster"}, {"catalog_variant_ids", {4011}}}}}};

TEST_F(PossibleDuplicates, TwoPrintfulSyncProductsOfOneNameAreListedOnce) {
  const json meta = {{"title", "Dusk"}, {"b2_printful_png_url", "https://cdn.example/printful/dusk.png"}};
  // The drop's product made twice (Printful's sync products carry no tag to tell the drop's).
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(providers::printful::create_products_for_drop(kPrintfulSettings, "/data/archive/dusk.tif", meta).size(),
              1u);
  // Creating does not look for an existing product of that name, so two calls leave two. The
  // ASSERT guards the indexing below.
  const auto made = printful.products();
  ASSERT_EQ(made.size(), 2u);
  // The ids are turned into text because the notice stores them as strings.
  const std::string first = made[0]["id"].dump(), second = made[1]["id"].dump();
  LogCapture log("tovrane_printful");
  // The second pass meets the same pair again and must not add a second notice. The scope names
  // the drop being worked on, which is where the notice's "stem" comes from.
  for (int look = 0; look < 2; ++look) {
    DropScope scope("dusk");
    // The result is keyed by template name, not by product name. Two matches still give one entry,
    // because the look-up settles on the first product.
    auto found = providers::printful::look_up_drop_products(kPrintfulSettings, "Dusk");
    EXPECT_EQ(found.found.count("Poster"), 1u);
  }
  EXPECT_TRUE(log.has("holds 2 of the product 'Dusk | Poster'")) << "the log line stays: " << log.text();

  const json list = notices();
  ASSERT_EQ(list.size(), 1u) << "the same duplicate is listed once: " << list.dump();
  const json& n = list[0];
  EXPECT_EQ(n["vendor"], "Printful");
  EXPECT_EQ(n["what"], "the product 'Dusk | Poster'");
  EXPECT_EQ(n["ids"], json({first, second}));
  EXPECT_EQ(n["kept"], first);
  EXPECT_EQ(n["stem"], "dusk");
  EXPECT_GT(n["at"].get<double>(), 0);
  EXPECT_EQ(n["message"], "Printful holds 2 products named 'Dusk | Poster' (ids " + first + ", " + second +
                              ") - this drop uses " + first +
                              "; check them in Printful and delete the one you do not want");
  EXPECT_EQ(printful.products().size(), 2u) << "nothing is removed at Printful";
}

// Here the products carry a drop tag, so the look-up knows both as this drop's own and tries to
// delete the extra one. A notice is due only because that deletion is refused.
TEST_F(PossibleDuplicates, AnExtraGelatoProductThatCannotBeRemovedIsListedOnce) {
  gelato.add_simple_template("tpl-1", "Poster");
  auto make = [&] {
    return providers::gelato::create_product("gelato-key", "store-1", "Dusk | Poster", "https://cdn.example/p.png",
                                             "<p>Body</p>", {"drop:d1"}, "Dusk", "", "", "Poster", "tpl-1", "wall-art");
  };
  // The two initialisers run from left to right, so the first product made is the one named
  // oldest, and it is the one each look-up must return.
  const std::string oldest = make(), extra = make();
  const std::string remove_path = "/v1/stores/store-1/products/" + extra;
  for (int look = 0; look < 2; ++look) {
    // One refusal is queued for each pass, since a look-up tries the deletion once. The count of
    // two DELETE calls below confirms that the second pass tries again although the notice already
    // exists.
    gelato.fail_next("DELETE", remove_path, {Reply::json({{"message", "Product is in an order"}}, 403)});
    EXPECT_EQ(providers::gelato::find_product_id("gelato-key", "store-1", "Dusk | Poster", "drop:d1"), oldest);
  }
  EXPECT_EQ(gelato.count("DELETE", remove_path), 2u);
  EXPECT_EQ(gelato.products().size(), 2u);

  const json list = notices();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const json& n = list[0];
  EXPECT_EQ(n["vendor"], "Gelato");
  EXPECT_EQ(n["ids"], json({oldest, extra}));
  EXPECT_EQ(n["kept"], oldest);
  // Only the product that could not be deleted is listed here, while "ids" holds the kept one as
  // well.
  EXPECT_EQ(n["unremoved"], json({extra}));
  // No drop scope is open in this test; the value is what follows "drop:" in the tag.
  EXPECT_EQ(n["drop"], "d1");
  EXPECT_EQ(n["message"], "Gelato holds 2 products named 'Dusk | Poster' made by this drop (ids " + oldest + ", " +
                              extra + ") - this drop uses " + oldest + "; the extra one " + extra +
                              " could not be removed: delete it in Gelato");
  const std::string said = n["message"];
  EXPECT_EQ(said.find("403"), std::string::npos) << "no status reaches the artist";

  // Removed on a later look-up: nothing more is listed.
  EXPECT_EQ(providers::gelato::find_product_id("gelato-key", "store-1", "Dusk | Poster", "drop:d1"), oldest);
  // No refusal is queued this time, so the deletion goes through and only the oldest product is
  // left. The earlier notice is not withdrawn by that, so the list still holds one.
  EXPECT_EQ(gelato.products().size(), 1u);
  EXPECT_EQ(notices().size(), 1u);
}

// Builds a report without going through a vendor. The ids step by two, so n = 0 gives 7000 and
// 7001 and n = 1 gives 7002 and 7003: no two pairs share an id, and each n counts as a separate
// duplicate.
providers::DuplicateLeft printful_pair(int n) {
  providers::DuplicateLeft left;
  left.vendor = "Printful";
  left.kind = "product";
  left.name = "Art " + std::to_string(n) + " | Poster";
  left.ids = {std::to_string(7000 + 2 * n), std::to_string(7001 + 2 * n)};
  left.kept = left.ids.front();
  return left;
}

// A dismissal must outlast the notice itself: the entry leaves the list, yet the same report later
// adds nothing.
TEST_F(PossibleDuplicates, ADismissedNoticeStaysDismissedAndTheListKeepsTheNewest) {
  note_possible_duplicate(printful_pair(0));
  const std::string key = notices()[0]["key"];
  EXPECT_TRUE(dismiss_possible_duplicate(data.path(), key));
  EXPECT_FALSE(dismiss_possible_duplicate(data.path(), key)) << "no longer listed";
  note_possible_duplicate(printful_pair(0));
  EXPECT_TRUE(notices().empty()) << "the artist has checked it: " << notices().dump();
  // The same product with a third one found is a new duplicate.
  auto three = printful_pair(0);
  // The set of ids is part of what identifies a duplicate, so the dismissal of the pair does not
  // cover these three. The message changes from "the one" to "the ones" because two products are
  // now surplus.
  three.ids.push_back("7999");
  note_possible_duplicate(three);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0]["message"].get<std::string>().find("holds 3 products"), std::string::npos);
  EXPECT_NE(notices()[0]["message"].get<std::string>().find("delete the ones you do not want"), std::string::npos);

  // The list already holds the three-id notice, so these bring the total to kNoticesKept + 6. The
  // six oldest drop out, namely that notice and Art 1 to Art 5, which leaves Art 6 in front.
  for (int i = 1; i <= static_cast<int>(kNoticesKept) + 5; ++i) note_possible_duplicate(printful_pair(i));
  const json list = notices();
  ASSERT_EQ(list.size(), kNoticesKept);
  EXPECT_EQ(list.front()["name"], "Art 6 | Poster");
  EXPECT_EQ(list.back()["name"], "Art " + std::to_string(kNoticesKept + 5) + " | Poster");
}

// Reading and dismissing both throw on a broken file instead of treating it as an empty list,
// which would hide the notices in it. Only noting a new duplicate may start afresh, and it first
// moves the old file away under another name.
TEST_F(PossibleDuplicates, AFileThatCannotBeReadIsNeverReplaced) {
  data.write("possible_duplicates.json", "{ not json");
  EXPECT_THROW(read_possible_duplicates(data.path()), std::runtime_error);
  // The key need not exist: the file fails to parse before any key could be compared.
  EXPECT_THROW(dismiss_possible_duplicate(data.path(), "printful/product/x/1,2"), std::runtime_error);
  EXPECT_EQ(data.read("possible_duplicates.json"), "{ not json") << "the panel leaves it as it is";
  // The worker keeps it aside and begins a new list.
  note_possible_duplicate(printful_pair(1));
  EXPECT_EQ(notices().size(), 1u);
  bool kept_aside = false;
  // The name of the moved file has a varying ending, so it is found by its prefix, and its content
  // must still be the broken text unchanged.
  for (const auto& e : fs::directory_iterator(data.path()))
    if (e.path().filename().string().rfind("possible_duplicates.json.corrupt-", 0) == 0)
      kept_aside = shared::read_text_file(e.path()) == std::string("{ not json");
  EXPECT_TRUE(kept_aside);
}

}  // namespace
}  // namespace tovrane::worker
