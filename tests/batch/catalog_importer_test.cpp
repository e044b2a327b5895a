/*
 * Tests the import of catalogues from CSV files, ZIP archives and folders into sessions, and the
 * hand-off of a session to the AI queue. A CSV importer returns a session whose rows are already
 * staged, while its image downloads go on in the background; the CSV tests therefore call
 * wait_for_downloads before reading results, either from the object or from session.json. Problems
 * with single rows or members become texts in the session's error list, which many checks compare
 * word for word. The network cases use a local fake server and a made-up address resolver, so no
 * real host is needed.
 */
#include "batch/catalog_importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tovrane::batch;
using tovrane::testkit::FakeVendor;
using tovrane::testkit::Reply;
using tovrane::testkit::TempDataDir;

namespace {

// The eight signature bytes of a PNG and 24 zero bytes: 32 bytes that pass as an image here,
// though no picture could be decoded from them.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

ImportRoots roots_in(const TempDataDir& d) { return {d / "imports", d / "incoming"}; }

// Waits for the session's downloads and reads it back from disk.
json stored(const SessionPtr& s) {
  wait_for_downloads();
  std::ifstream in(s->dir() / "session.json");
  return json::parse(in);
}

struct Member {
  std::string name;
  std::string data;
  // When set, the member holds this many 'x' bytes instead, produced while the archive is
  // written (the size-limit cases need members of 50 MB that nothing should hold in memory).
  size_t filled = 0;
};

// A zip source of `size` 'x' bytes.
struct CatalogZipFill {
  zip_uint64_t size = 0, at = 0;
};

// Implements libzip's source protocol: each command arrives as a separate call, with the position
// kept in the state between calls. Only the buffer libzip offers is ever filled, so a member of 50
// MB costs no more memory than one small read.
zip_int64_t catalog_zip_fill_cb(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<CatalogZipFill*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Gives what fits or what is left; with 10 bytes remaining and a buffer of 8, the calls
      // return 8, then 2, then 0, which libzip takes as the end.
      const zip_uint64_t n = std::min(len, src->size - src->at);
      std::memset(data, 'x', n);
      src->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = src->size;
      // libzip uses only the stat fields flagged in valid, so the size would go unnoticed without
      // this bit.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
      // libzip sends this when it drops the source, which makes it the owner of the state
      // allocated in make_zip.
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// Adds the members in order and returns the path, so a call can be passed straight to an importer.
// Adding only registers a source; the data is read, compressed and written in zip_close, which is
// why each source must own its bytes until then.
fs::path make_zip(const fs::path& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& m : members) {
    zip_source_t* src;
    if (m.filled) {
      src = zip_source_function(z, catalog_zip_fill_cb, new CatalogZipFill{m.filled, 0});
    } else {
      // libzip frees the copies it is handed once the archive is written.
      void* copy = std::malloc(m.data.size() ? m.data.size() : 1);
      // The block is at least one byte long because malloc(0) may return null; an empty member
      // still records a size of zero.
      std::memcpy(copy, m.data.data(), m.data.size());
      src = zip_source_buffer(z, copy, m.data.size(), 1);
    }
    const zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << m.name;
    // The fastest deflate: the archives here are written once and read once.
    if (index >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

bool has_error(const SessionPtr& s, const std::string& text) {
  // Downloads add to this list while they run, so it is read under the session's mutex.
  std::lock_guard lk(s->mu);
  for (const auto& e : s->errors)
    if (e == text) return true;
  return false;
}

}  // namespace

TEST(CatalogNormalisers, Table) {
  EXPECT_EQ(_normalize_tags("Art, PRINT\nart, , Wall Art"), "art, print, wall art");
  std::string forty;
  // Forty distinct tags against a cap of thirty: the first thirty, t0 to t29, stay, joined by 29
  // commas.
  for (int i = 0; i < 40; ++i) forty += "t" + std::to_string(i) + ",";
  const std::string kept = _normalize_tags(forty);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), ','), 29);
  EXPECT_EQ(kept.substr(kept.size() - 3), "t29");

  struct P {
    std::string raw, want;
  };
  // The digits after a lone comma decide its meaning: one or two make it a decimal comma, three
  // make it a thousands separator. Amounts are rounded to two places with halves going up, so
  // 0.005 gives 0.01 and 9.999 carries over to 10.00.
  for (const auto& p : std::vector<P>{{"$24", "24.00"},
                                      {"1,299.5", "1299.50"},
                                      {"24,50", "24.50"},  // a lone decimal comma
                                      {"24,5", "24.50"},
                                      {"1,299", "1299.00"},
                                      {"N/A", ""},
                                      {"1.2.3", ""},
                                      {"", ""},
                                      {"0.005", "0.01"},
                                      {"9.999", "10.00"},
                                      {".5", "0.50"}})
    EXPECT_EQ(_parse_price(p.raw), p.want) << p.raw;

  EXPECT_EQ(_filename_to_title("--sunset--beach--.jpg"), "Sunset Beach");
  EXPECT_EQ(_filename_to_title("my_awesome_print_001.png"), "My Awesome Print 001");
  EXPECT_EQ(_filename_to_title("3d-ART.jpg"), "3D Art");
  // The e and its combining accent merge into one code point, and the no-break space counts as
  // ordinary white space in the runs that shrink to one space.
  EXPECT_EQ(_clean_text("  Cafe\xCC\x81 \n\t au\xC2\xA0lait  "), "Caf\xC3\xA9 au lait");
  EXPECT_TRUE(_is_image_file("A.JPEG"));
  EXPECT_FALSE(_is_image_file("notes.txt"));
}

TEST(CatalogCsv, PlatformsEncodingsAndLimits) {
  TempDataDir d;
  const auto roots = roots_in(d);
  // Etsy, read through the detection (no image URLs: nothing to fetch).
  auto etsy = d.write("etsy.csv",
                      "TITLE,DESCRIPTION,PRICE,TAGS,IMAGE1,IMAGE2,VARIATIONS,MATERIALS\n"
                      "Blue Moon,\"A moon, \"\"blue\"\"\nprint\",\"$24\",\"Moon,Night\",,,Size: A4,paper\n"
                      ",no title,5,,,,,\n");
  // The header row decides the importer: this one leads to Etsy, and a plain title column later
  // falls through to the generic reader.
  auto s = import_auto_csv(etsy, roots);
  wait_for_downloads();
  EXPECT_EQ(s->source, "etsy_csv");
  ASSERT_EQ(s->products.size(), 1u);
  EXPECT_EQ(s->products[0].description, "A moon, \"blue\"\nprint");
  EXPECT_EQ(s->products[0].price, "24.00");
  EXPECT_EQ(s->products[0].tags, "moon, night");
  EXPECT_EQ(s->products[0].variants_raw, "Size: A4");
  EXPECT_EQ(s->products[0].image_status, "none");
  // Row numbers count data records, not lines: the quoted line break in the first record does not
  // move the second one.
  EXPECT_TRUE(has_error(s, "Row 2: skipped - no title"));
  EXPECT_EQ(s->status, "ready");
  EXPECT_EQ(s->progress_pct(), 100);

  // Shopify: three rows of one handle make one product; the next counts all three rows.
  auto shop = d.write("shop.csv",
                      "Handle,Title,Body (HTML),Variant Price,Vendor\n"
                      "moon,Moon,<p>hi</p>,10,Me\nmoon,,,12,\nmoon,,,14,\nsun,Sun,,20,Me\n");
  s = import_auto_csv(shop, roots);
  wait_for_downloads();
  EXPECT_EQ(s->source, "shopify_csv");
  ASSERT_EQ(s->products.size(), 2u);
  EXPECT_EQ(s->products[0].price, "10.00");
  EXPECT_EQ(s->products[1].source_row, 4);

  // Generic with a byte-order mark, then Latin-1 bytes.
  auto bom = d.write("bom.csv", "\xEF\xBB\xBFtitle,image_url\nFirst,\n,\nThird,\n");
  // The mark has to be removed before the header is read, or the first column would not be called
  // title.
  s = import_auto_csv(bom, roots);
  wait_for_downloads();
  EXPECT_EQ(s->source, "generic_csv");
  ASSERT_EQ(s->products.size(), 2u);
  EXPECT_EQ(s->products[1].source_row, 2);  // the blank record takes no number
  // The bytes E9 and E8 do not form valid UTF-8 here, so the text is taken as Latin-1 and each
  // becomes a two-byte character.
  auto latin = d.write("latin.csv", "title\nCaf\xE9 cr\xE8me\n");
  s = import_from_csv(latin, roots);
  wait_for_downloads();
  ASSERT_EQ(s->products.size(), 1u);
  EXPECT_EQ(s->products[0].title, "Caf\xC3\xA9 cr\xC3\xA8me");

  // 2,500 rows with blank rows between them: the first 2000 rows that hold anything are
  // staged (blank rows use up none of the cap), and the rest are named as left out.
  std::string big = "title\n";
  for (int i = 1; i <= 2500; ++i) big += "Print " + std::to_string(i) + (i % 10 == 0 ? "\n,\n\n" : "\n");
  s = import_from_csv(d.write("big.csv", big), roots);
  wait_for_downloads();
  EXPECT_EQ(s->total, 2000);
  EXPECT_EQ(s->errors, std::vector<std::string>{"Rows 2001 to 2500 left out (500 rows): one import takes at most "
                                                "2000 rows; import them in another file"});

  // The stored form: products and counters come back from session.json.
  auto back = ImportSession::load(s->session_id, roots);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->products.size(), 2000u);
  EXPECT_EQ(back->products[1999].title, "Print 2000");
  // A file that does not exist throws, whereas a file with unreadable content still gives a
  // session that carries the error.
  EXPECT_THROW(import_from_csv(d / "missing.csv", roots), std::runtime_error);
}

// One row past the cap, in each importer: the row left out is named, with the reason.
TEST(CatalogCsv, ARowPastTheCapIsNamedAsLeftOut) {
  TempDataDir d;
  const auto roots = roots_in(d);
  struct Case {
    std::string importer, header, row;
  } cases[] = {{"generic", "title,price", "Print {},5"},
               {"etsy", "TITLE,TAGS,IMAGE1,PRICE", "Print {},a,,5"},
               {"shopify", "Handle,Title,Variant Price", "print-{},Print {},5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.importer);
    std::string csv = c.header + "\n";
    // The pattern is only known at run time, hence fmt::runtime. Two arguments are passed for all
    // three patterns; fmt ignores the surplus one, while the Shopify pattern uses both, since its
    // rows need distinct handles to stay separate products.
    for (int i = 1; i <= 2001; ++i) csv += fmt::format(fmt::runtime(c.row), i, i) + "\n";
    auto s = import_auto_csv(d.write(c.importer + ".csv", csv), roots);
    wait_for_downloads();
    EXPECT_EQ(s->source, c.importer + "_csv");
    EXPECT_EQ(s->total, 2000);
    EXPECT_EQ(s->products.back().title, "Print 2000");
    EXPECT_EQ(s->errors,
              std::vector<std::string>{
                  "Row 2001 left out (1 row): one import takes at most 2000 rows; import them in another file"});
  }
}

// A price cell reads as one amount or not at all: never as another number.
TEST(CatalogNormalisers, PricesReadAsOneAmountOrNotAtAll) {
  // An empty price with an empty problem means that the cell held no amount at all; a problem is
  // given where digits were found but refused.
  struct P {
    std::string raw, price, problem;
  };
  // With both separators present, the last one marks the decimals: 1.234,56 and 1,234.56 give the
  // same amount. A single comma before three digits groups thousands, except after a lone zero, so
  // 1,299 gives 1299.00 but 0,005 gives 0.01; a single dot stays a decimal point, as in 9.999.
  // Some literals are split after a hex escape because a following digit would otherwise be read
  // as part of it.
  for (const auto& p : std::vector<P>{
           // One amount, in the usual ways of writing it.
           {"$24", "24.00", ""},
           {"24 USD", "24.00", ""},
           {"USD 24", "24.00", ""},
           {"24USD", "24.00", ""},
           {"\xE2\x82\xAC"
            "1.234,56",
            "1234.56", ""},  // €1.234,56
           {"1,234.56", "1234.56", ""},
           {"1.234.567", "1234567.00", ""},
           {"1 299,95 \xE2\x82\xAC", "1299.95", ""},
           {"1\xC2\xA0"
            "299,95",
            "1299.95", ""},  // a no-break space groups thousands
           {"1'299.50 CHF", "1299.50", ""},
           {"24,50", "24.50", ""},
           {"1,299", "1299.00", ""},
           {"0,005", "0.01", ""},
           {"9.999", "10.00", ""},
           {".5", "0.50", ""},
           {"Price: 24.", "24.00", ""},
           // No number: no price, nothing misread.
           {"N/A", "", ""},
           {"", "", ""},
           // Ranges, negatives, exponents, two amounts, letters that change the number, separators
           // that group no digits: no price, and why.
           {"10-15", "", "a range, not one amount"},
           {"10 \xE2\x80\x93 15", "", "a range, not one amount"},
           {"10 to 15", "", "a range, not one amount"},
           {"-5", "", "a negative amount"},
           {"\xE2\x88\x92"
            "5.00",
            "", "a negative amount"},
           {"$-5", "", "a negative amount"},
           {"(5.00)", "", "a negative amount"},
           {"1e3", "", "a number in exponent form"},
           {"1.5E+3", "", "a number in exponent form"},
           {"12 USD / 15 EUR", "", "more than one amount"},
           {"24.99 or 29.99", "", "more than one amount"},
           {"10k", "", "not a plain amount"},
           {"1.2.3", "", "its separators do not group the digits of one amount"},
           {"1,23,4", "", "its separators do not group the digits of one amount"},
           {"12 15", "", "its separators do not group the digits of one amount"},
       }) {
    const auto read = read_price(p.raw);
    EXPECT_EQ(read.price, p.price) << p.raw;
    EXPECT_EQ(read.problem, p.problem) << p.raw;
    EXPECT_EQ(_parse_price(p.raw), p.price) << p.raw;
  }
}

// A row whose price does not read as one amount is staged without a price and named.
TEST(CatalogCsv, RowsWhosePriceIsNotOneAmountAreNamed) {
  TempDataDir d;
  auto s = import_from_csv(d.write("prices.csv",
                                   "title,price\n"
                                   "Moon,\"1.234,56\"\n"
                                   "Sun,10-15\n"
                                   "Star,-5\n"
                                   "Comet,12 USD / 15 EUR\n"
                                   "Nova,N/A\n"),
                           roots_in(d));
  wait_for_downloads();
  ASSERT_EQ(s->products.size(), 5u);
  std::vector<std::string> prices;
  for (const auto& p : s->products) prices.push_back(p.price);
  // N/A also ends empty, but adds no error below, because a cell without digits is not a misread
  // price.
  EXPECT_EQ(prices, (std::vector<std::string>{"1234.56", "", "", "", ""}));
  EXPECT_EQ(s->errors, (std::vector<std::string>{
                           "Row 2: price \"10-15\" left empty - a range, not one amount",
                           "Row 3: price \"-5\" left empty - a negative amount",
                           "Row 4: price \"12 USD / 15 EUR\" left empty - more than one amount",
                       }));
}

// UTF-16 files (as spreadsheet programs save "Unicode text") are read, with or without a
// byte-order mark; UTF-32 is refused by name.
TEST(CatalogCsv, Utf16FilesAreReadAndUtf32IsRefusedByName) {
  TempDataDir d;
  const auto roots = roots_in(d);
  const std::u16string text = u"title,price\nCaf\u00e9 Noir,12\nBlue \u6708,8\n";
  // Writes each code unit as two bytes in the chosen order: U+00E9 becomes 00 E9 in big-endian and
  // E9 00 in little-endian. Without a mark the file starts directly with the t of title, so the
  // order must be worked out from the content.
  auto bytes = [&](bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2)) : "";
    for (char16_t c : text) {
      const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xff);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  struct Case {
    std::string what;
    bool big_endian, mark;
  } cases[] = {{"little-endian with its mark", false, true},
               {"big-endian with its mark", true, true},
               {"little-endian without a mark", false, false},
               {"big-endian without a mark", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = import_auto_csv(d.write("utf16.csv", bytes(c.big_endian, c.mark)), roots);
    wait_for_downloads();
    EXPECT_EQ(s->source, "generic_csv");
    ASSERT_EQ(s->products.size(), 2u) << (s->errors.empty() ? "" : s->errors[0]);
    EXPECT_EQ(s->products[0].title, "Caf\xC3\xA9 Noir");
    EXPECT_EQ(s->products[1].title, "Blue \xE6\x9C\x88");
    EXPECT_EQ(s->products[1].price, "8.00");
    EXPECT_TRUE(s->errors.empty()) << s->errors[0];
  }
  // The UTF-32 mark FF FE 00 00 begins with the UTF-16 little-endian mark, so the two have to be
  // told apart by the zero bytes that follow. The length 8 keeps those zeros, which would
  // otherwise end the string early.
  auto s = import_from_csv(d.write("utf32.csv", std::string("\xFF\xFE\0\0t\0\0\0", 8)), roots);
  wait_for_downloads();
  EXPECT_TRUE(s->products.empty());
  EXPECT_EQ(s->errors,
            std::vector<std::string>{"CSV parse error: the file is UTF-32 text, which is not read; save it as UTF-8"});
}

// Replaces name lookup and the server for the image tests. img.example resolves to a public
// address and is redirected to the fake server, while intranet.example resolves to a private one,
// which lets a test show that the address check refuses it.
class CatalogDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    tovrane::shared::http::set_address_resolver([](const std::string& host) -> std::vector<std::string> {
      if (host == "img.example") return {"93.184.216.34"};
      if (host == "intranet.example") return {"10.0.0.7"};
      return {};
    });
    host_.redirect("img.example");
  }
  void TearDown() override {
    // Both settings are global to the process and would otherwise reach later tests.
    tovrane::shared::http::set_address_resolver(nullptr);
    tovrane::shared::http::clear_redirects();
  }
  FakeVendor host_;
  TempDataDir data_;
};

TEST_F(CatalogDownloads, EachImageEndsDownloadedOrFailedWithItsReason) {
  host_.on("GET", "/ok.png", Reply::text(kPngHead, 200, "image/png; charset=binary"));
  host_.on("GET", "/photo.PNG", [](const tovrane::testkit::Recorded&) {
    Reply r = Reply::text(kPngHead, 200, "");
    return r;
  });
  host_.on("GET", "/gone.png", Reply::status_only(404));
  // Head and filler add up to the limit plus one byte, the smallest size that must be refused.
  host_.on("GET", "/huge.png",
           Reply::text(kPngHead + std::string(MAX_IMAGE_DOWNLOAD_SIZE + 1 - kPngHead.size(), 'x'), 200, "image/png"));
  host_.on("GET", "/page.png", Reply::text("<html><body>Not found</body></html>", 200, "text/html"));
  Reply hop = Reply::status_only(302);
  // The first host is allowed, so the refusal can only come from checking the redirect target as
  // well.
  hop.headers["Location"] = "http://intranet.example/secret.png";
  host_.on("GET", "/hop.png", hop);

  std::string csv = "title,image_url\n";
  for (const char* p : {"ok.png", "photo.PNG", "gone.png", "huge.png", "page.png", "hop.png"})
    csv += std::string("T ") + p + ",http://img.example/" + p + "\n";
  csv += "Local,ftp://img.example/x.png\nNone,\n";
  auto s = import_from_csv(data_.write("imgs.csv", csv), roots_in(data_));
  auto j = stored(s);
  ASSERT_EQ(j["products"].size(), 8u);
  auto p = j["products"];
  EXPECT_EQ(p[0]["image_status"], "downloaded");
  EXPECT_EQ(fs::path(p[0]["image_local"].get<std::string>()).extension(), ".png");
  // The extension follows the content type; a blank type gives .jpg, whatever the address ends in.
  EXPECT_EQ(fs::path(p[1]["image_local"].get<std::string>()).extension(), ".jpg");
  for (int i : {2, 3, 4, 5, 6}) EXPECT_EQ(p[i]["image_status"], "failed") << i;
  EXPECT_EQ(p[7]["image_status"], "none");
  EXPECT_EQ(j["status"], "ready");
  // Two images arrived: the other six are not counted as downloaded, yet the step is over.
  EXPECT_EQ(j["downloaded"], 2);
  EXPECT_EQ(j["progress_pct"], 100);
  EXPECT_TRUE(has_error(s, "Image download failed for row 3: HTTP 404"));
  EXPECT_TRUE(has_error(s, "Image download failed for row 4: Image exceeds 50 MB size limit"));
  EXPECT_TRUE(has_error(s, "Image download failed for row 5: not an image"));
  EXPECT_TRUE(
      has_error(s, "Image download failed for row 6: refused: address is private (intranet.example = 10.0.0.7)"));
  EXPECT_TRUE(has_error(s, "Image download failed for row 7: refused: only http and https addresses are fetched"));
  // Nothing but the two images is left in the folder.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(s->images_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(host_.count("GET", "/hop.png"), 1u);  // the refused hop was never asked
  auto gets = host_.requests("GET", "/ok.png");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("user-agent"), "Tovrane Migration Tool (artist-initiated)");
}

TEST_F(CatalogDownloads, ImagesShareOneByteBudget) {
  // One-megabyte images against a budget of two and a half: two fit, the third finds no
  // room, and the rest are not fetched at all.
  host_.on("GET", "/*", Reply::text(kPngHead + std::string((1 << 20) - kPngHead.size(), 'x'), 200, "image/png"));
  std::string csv = "title,image_url\n";
  for (int i = 0; i < 80; ++i)
    csv += "Print " + std::to_string(i) + ",http://img.example/" + std::to_string(i) + ".png\n";
  // The budget is 2,621,440 bytes. Two images of 1,048,576 leave 524,288, too little for a third.
  auto s = import_from_csv(data_.write("many.csv", csv), roots_in(data_), (5 << 20) / 2);
  auto j = stored(s);
  ASSERT_EQ(j["products"].size(), 80u);
  EXPECT_EQ(j["products"][0]["image_status"], "downloaded");
  EXPECT_EQ(j["products"][1]["image_status"], "downloaded");
  for (size_t i = 2; i < 80; ++i) EXPECT_EQ(j["products"][i]["image_status"], "failed") << i;
  EXPECT_TRUE(has_error(s, std::string("Image download failed for row 3: ") + kImageBudgetSpent));
  EXPECT_TRUE(has_error(s, std::string("Image download failed for row 80: ") + kImageBudgetSpent));
  // Names count from 0: 2.png is the one that found no room, and the two ends of the rest, 3.png
  // and 79.png, were not requested.
  EXPECT_EQ(host_.count("GET", "/3.png") + host_.count("GET", "/79.png"), 0u);
  long long bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(s->images_dir()))
    if (e.is_regular_file()) bytes += static_cast<long long>(e.file_size());
  EXPECT_LE(bytes, (5 << 20) / 2);
}

TEST_F(CatalogDownloads, DiscardedSessionStoresNothingAfterAndKilledOneResumes) {
  Reply slow = Reply::text(kPngHead, 200, "image/png");
  // The delay keeps downloads unfinished while the test discards the session below.
  slow.delay_ms = 300;
  host_.on("GET", "/slow.png", slow);
  std::string csv = "title,image_url\n";
  for (int i = 0; i < 5; ++i) csv += "T" + std::to_string(i) + ",http://img.example/slow.png\n";
  const auto roots = roots_in(data_);
  auto s = import_from_csv(data_.write("slow.csv", csv), roots);
  {
    std::lock_guard lk(s->mu);
    // The flag is set under the mutex before the folder goes, so that a download finishing later
    // sees it and does not write the session back.
    s->discarded = true;
  }
  fs::remove_all(s->dir());
  _drop_session(s->session_id, roots);
  wait_for_downloads();
  EXPECT_FALSE(fs::exists(s->dir()));
  EXPECT_EQ(_get_session(s->session_id, roots), nullptr);
  // One request may already have been on its way; the other four are not started after the
  // discard.
  EXPECT_LE(host_.count("GET", "/slow.png"), 1u);

  // A session that a stopped process left "downloading" fetches its pending images when loaded.
  host_.on("GET", "/ok.png", Reply::text(kPngHead, 200, "image/png"));
  // Built by hand and saved, not handed to a downloader, so it is the stored file that counts;
  // _get_session has to load it from there and start its downloads again.
  ImportSession left("generic_csv", "left.csv", roots);
  left.status = "downloading";
  left.products.emplace_back("Done", "", "", "", "http://img.example/ok.png");
  left.products.back().image_status = "downloaded";
  left.products.emplace_back("Pending", "", "", "", "http://img.example/ok.png");
  left.total = left.parsed = 2;
  left.downloaded = 1;
  left.save();
  auto again = _get_session(left.session_id, roots);
  ASSERT_TRUE(again);
  auto j = stored(again);
  EXPECT_EQ(j["status"], "ready");
  EXPECT_EQ(j["products"][1]["image_status"], "downloaded");
  EXPECT_EQ(j["downloaded"], 2);
  EXPECT_EQ(host_.count("GET", "/ok.png"), 1u);  // only the pending one
}

TEST(CatalogZip, ImagesMetadataAndHostileArchives) {
  TempDataDir d;
  const auto roots = roots_in(d);
  auto zip = make_zip(d / "art.zip", {{"a/x.png", kPngHead},
                                      {"b/x.png", kPngHead},
                                      {"sunset_beach.jpg", kPngHead},
                                      {"notes.txt", "hi"},
                                      {"META/Metadata.CSV",
                                       "\xEF\xBB\xBF"
                                       "Filename,Title,Price\nx.png,Moon,12\n"},
                                      {"../../escape.png", kPngHead},
                                      {"..\\..\\escape2.png", kPngHead},
                                      {"ctl#.png", kPngHead},
                                      {"big.png", "", MAX_IMAGE_DOWNLOAD_SIZE + 1},
                                      {"edge.png", "", MAX_IMAGE_DOWNLOAD_SIZE}});
  {
    // A control character in a member name, written into the archive's bytes (libzip would
    // not add it): "ctl#.png" becomes "ctl\x01.png" in both headers.
    std::ifstream in(zip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The replacement has the same length, so the offsets in the archive stay right, and the
    // checksums cover member data, not names. Each pass finds the next copy, because the changed
    // bytes no longer match.
    for (auto at = bytes.find("ctl#.png"); at != std::string::npos; at = bytes.find("ctl#.png", at))
      bytes[at + 3] = '\x01';
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  }
  auto s = import_from_zip(zip, roots);
  EXPECT_EQ(s->status, "ready");
  std::vector<std::string> titles;
  for (const auto& p : s->products) titles.push_back(p.title);
  // x.png, <hex>_x.png, edge.png, sunset_beach.jpg, and the control-character name as libzip
  // reads it (the character turned into a visible one), or refused.
  ASSERT_GE(titles.size(), 4u);
  // The metadata row names x.png without a folder, and gives its title to one of the two; the
  // other is titled from its file name.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Moon"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Sunset Beach"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Edge"), titles.end());
  // The second x.png is kept under a prefixed name, and titled by the name it had.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "X"), titles.end());
  for (const auto& t : titles) EXPECT_FALSE(std::regex_search(t, std::regex("^[0-9A-Fa-f]{8} "))) << t;
  EXPECT_TRUE(has_error(s, "../../escape.png: skipped - unsafe name"));
  EXPECT_TRUE(has_error(s, "..\\..\\escape2.png: skipped - unsafe name"));
  for (const auto& e : fs::directory_iterator(s->images_dir())) {
    const std::string name = e.path().filename().string();
    // The cast matters where char is signed: bytes of non-ASCII letters would be negative there
    // and look like control characters.
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << name;
  }
  // The limit itself is allowed: edge.png has exactly that size and is kept, while big.png has one
  // byte more.
  EXPECT_TRUE(has_error(s, "big.png: skipped - image too large (>50 MB)"));
  EXPECT_FALSE(fs::exists(d / "escape.png"));
  EXPECT_FALSE(fs::exists(d / "imports" / "escape.png"));
  for (const auto& e : fs::recursive_directory_iterator(d / "imports"))
    if (e.is_regular_file()) {
      EXPECT_TRUE(e.path().filename() == "session.json" || e.path().parent_path().filename() == "images") << e.path();
    }

  // More images than one import takes.
  std::vector<Member> many;
  for (int i = 0; i < 2001; ++i) many.push_back({"p" + std::to_string(i) + ".png", kPngHead});
  s = import_from_zip(make_zip(d / "many.zip", many), roots);
  EXPECT_EQ(s->total, 2000);
  EXPECT_TRUE(has_error(s, "Archive holds more than 2000 images; only the first 2000 were taken"));

  // A bomb: members that together unpack past the archive limit (here lowered to 3 MiB).
  std::vector<Member> bomb;
  // Four members of 1 MiB unpack to 4 MiB against a limit of 3, although runs of zeros make the
  // archive itself tiny.
  for (int i = 0; i < 4; ++i) bomb.push_back({"z" + std::to_string(i) + ".png", std::string(1 << 20, '\0')});
  s = import_from_zip(make_zip(d / "bomb.zip", bomb), roots, 3 << 20);
  // Unlike a single oversized image, which is skipped, passing the total ends the import, and
  // neither products nor image files remain.
  EXPECT_EQ(s->status, "error");
  EXPECT_TRUE(has_error(s, "Archive too large when unpacked"));
  EXPECT_TRUE(s->products.empty());
  EXPECT_TRUE(fs::is_empty(s->images_dir()));

  // Not an archive at all.
  s = import_from_zip(d.write("fake.zip", "not a zip"), roots);
  EXPECT_EQ(s->status, "error");
  ASSERT_EQ(s->errors.size(), 1u);
  EXPECT_EQ(s->errors[0].rfind("Invalid ZIP file: ", 0), 0u);
}

TEST(CatalogHandOff, QueueForAiWritesEachJobOnceInAscii) {
  TempDataDir d;
  const auto roots = roots_in(d);
  d.write("folder/caf\xC3\xA9_print.png", kPngHead);
  d.write("folder/readme.txt", "x");
  auto s = import_from_folder(d / "folder", roots);
  ASSERT_EQ(s->total, 1);
  EXPECT_EQ(queue_for_ai(s), 1);
  // Products already queued are passed over, so a repeated call writes no second job.
  EXPECT_EQ(queue_for_ai(s), 0);
  auto job = d.read("incoming/import_" + s->products[0].id + ".json");
  EXPECT_EQ(job.find("\xC3\xA9"), std::string::npos);
  // The job file is written in ASCII: the accented letter is stored as an escape, and parsing it
  // below restores the letter in the path and the title.
  EXPECT_NE(job.find("\\u00e9"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(job);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as written; plain json would sort them and the order could not be
  // checked.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "image_path", "import_source", "session_id", "prefill"}));
  // The job points at the picture in its original place: a folder import does not hand over a
  // copy.
  EXPECT_EQ(j["image_path"], (d / "folder" / "caf\xC3\xA9_print.png").string());
  EXPECT_EQ(j["prefill"]["title"], "Caf\xC3\xA9 Print");
  // A folder that exists but offers no images gives a session in error; a missing one throws.
  auto empty = import_from_folder(d / "imports", roots);
  EXPECT_EQ(empty->status, "error");
  EXPECT_THROW(import_from_folder(d / "nope", roots), std::runtime_error);

  // A hosted account's incoming folder (incoming/users/<fingerprint>) is made whole when missing.
  const ImportRoots account{d / "imports", d / "fresh" / "users" / "0123456789abcdef"};
  auto hosted = import_from_folder(d / "folder", account);
  EXPECT_EQ(queue_for_ai(hosted), 1);
  EXPECT_TRUE(fs::exists(account.incoming / ("import_" + hosted->products[0].id + ".json")));
}
