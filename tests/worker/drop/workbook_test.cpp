// The catalogue workbook: header, styles and frozen panes, rows logged to the index and written
// to the workbook with their pictures kept, an unreadable file kept aside, several processes
// logging at once, a kill during an append, a workbook from before the index, and the last
// rows written as the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <vips/vips8>

#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"
#include "shared/xlsx_reader.h"
#include "worker/drop/catalog_index.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/image_utils.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string zip_part(const fs::path& file, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  zip_stat_t st;
  std::string out;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    out.resize(st.size);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

json row_values(int n) {
  return {{"date", "2026-12-14"},
          {"time", "08:15:02"},
          {"source_filename", "dusk.tif"},
          {"archived_filename", "dusk__20261214_081502.tif"},
          {"gelato_product_id", "gp-" + std::to_string(n)},
          {"product_type", "Fine Art Poster"},
          {"title", "Dusk Harbour"},
          {"geometry", "Artwork"},
          {"color_modifier", "deep blue"},
          {"title_word", "Drift"},
          {"seo_title", "Dusk Harbour Print"},
          {"seo_description", "A harbour at dusk."},
          {"alt_text", "Boats at dusk"},
          {"tags", "art print, wall art"},
          {"style", "not a column"}};
}

class WorkbookTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_vips(); }
  fs::path book() const { return dir_ / kProductLogName; }
  fs::path picture(int w, int h) {
    auto p = dir_ / ("pic" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 120)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(p.c_str());
    return p;
  }
  testkit::TempDir dir_;
};

TEST_F(WorkbookTest, FirstRowCreatesTheStyledSheetAndLaterRowsAppend) {
  ASSERT_TRUE(log_product_with_image(book(), row_values(1), picture(400, 200)));
  ASSERT_TRUE(log_product(book(), row_values(2), ""));
  ASSERT_TRUE(log_product_with_image(book(), row_values(3), picture(100, 300)));
  flush_catalog_workbooks();

  auto wb = shared::xlsx::Workbook::open(book());
  EXPECT_EQ(wb.sheet_names(), std::vector<std::string>{"Products"});
  auto rows = wb.rows("Products");
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> header;
  for (const auto& c : rows[0]) header.push_back(c.text);
  EXPECT_EQ(header,
            (std::vector<std::string>{"THUMB", "DATE", "TIME", "SOURCE FILENAME", "ARCHIVED FILENAME",
                                      "GELATO PRODUCT ID", "PRODUCT TYPE", "TITLE", "GEOMETRY", "COLOR MODIFIER",
                                      "TITLE WORD", "SEO TITLE", "SEO DESCRIPTION", "ALT TEXT", "TAGS"}));
  EXPECT_EQ(rows[1][5].text, "gp-1");
  EXPECT_EQ(rows[2][5].text, "gp-2");
  EXPECT_EQ(rows[3][5].text, "gp-3");
  EXPECT_EQ(rows[3][14].text, "art print, wall art");
  EXPECT_TRUE(rows[2][0].blank());

  auto sheet = zip_part(book(), "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("topLeftCell=\"B2\""), std::string::npos);
  EXPECT_NE(sheet.find("ht=\"65\""), std::string::npos);
  EXPECT_NE(sheet.find("ht=\"20\""), std::string::npos);
  auto styles = zip_part(book(), "xl/styles.xml");
  EXPECT_NE(styles.find("FFB8FF6E"), std::string::npos);
  EXPECT_NE(styles.find("FF111111"), std::string::npos);
  EXPECT_NE(styles.find("Arial"), std::string::npos);

  // Pictures survive every rewrite, each in its own row, shown at 80 x 80.
  auto back = read_workbook_rows(book());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_FALSE(back[0].picture_png.empty());
  EXPECT_TRUE(back[1].picture_png.empty());
  EXPECT_FALSE(back[2].picture_png.empty());
  auto first = vips::VImage::new_from_buffer(back[0].picture_png.data(), back[0].picture_png.size(), "");
  EXPECT_EQ(first.width(), 80);
  EXPECT_EQ(first.height(), 40);
  auto drawing = zip_part(book(), "xl/drawings/drawing1.xml");
  // 80 px = 762000 EMU wide and high.
  EXPECT_NE(drawing.find("<a:ext cx=\"762000\" cy=\"762000\"/>"), std::string::npos) << drawing;
}

TEST_F(WorkbookTest, UnreadableWorkbookIsKeptAsideNotOverwritten) {
  dir_.write(kProductLogName, "this is not a zip file");
  ASSERT_TRUE(log_product(book(), row_values(1), ""));
  flush_catalog_workbooks();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind(std::string(kProductLogName) + ".corrupt-", 0) == 0) {
      kept = true;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "this is not a zip file");
    }
  EXPECT_TRUE(kept);
  EXPECT_EQ(read_workbook_rows(book()).size(), 1u);
  // A workbook that cannot be written stays as it was; the row waits in the index and reaches
  // the workbook with the next write.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_TRUE(log_product(book(), row_values(2), ""));
    EXPECT_THROW(write_workbook_from_index(book()), std::exception);
    EXPECT_EQ(read_workbook_rows(book()).size(), 1u);
    // A picture cannot be stored: the row is refused and says so.
    EXPECT_FALSE(log_product(book(), row_values(3), "\x89PNG not stored"));
  }
  fs::permissions(dir_.path(), fs::perms::owner_all);
  write_workbook_from_index(book());
  auto rows = read_workbook_rows(book());
  ASSERT_EQ(rows.size(), ::geteuid() != 0 ? 2u : 1u);
  EXPECT_EQ(rows.back().values["gelato_product_id"], ::geteuid() != 0 ? "gp-2" : "gp-1");
}

TEST_F(WorkbookTest, ConcurrentWritersInSeveralProcessesLoseNoRow) {
  constexpr int kProcs = 3, kRows = 4;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int r = 0; r < kRows; ++r) ok = log_product(book(), row_values(p * 100 + r), "") && ok;
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (auto pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The children ended without writing the workbook (as after a kill): the index has every row.
  EXPECT_EQ(read_catalog_rows(book()).size(), static_cast<size_t>(kProcs * kRows));
  write_workbook_from_index(book());
  auto rows = read_workbook_rows(book());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kProcs * kRows));
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A worker killed while it appends loses no row it finished: the unfinished line is never read
// and is cut off by the next append; the workbook written afterwards holds every finished row.
TEST_F(WorkbookTest, KillDuringAnAppendLosesNothing) {
  const auto png = make_png_thumbnail_bytes(picture(300, 200), kThumbSize);
  pid_t pid = fork();
  if (pid == 0) {
    for (int n = 0;; ++n)
      if (!log_product(book(), row_values(n), n % 2 ? png : "")) _exit(1);
  }
  const auto index = catalog_index_path(book());
  auto lines = [&] {
    auto text = shared::read_text_file(index).value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  for (int i = 0; i < 3000 && lines() < 25; ++i) ::usleep(10'000);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const size_t finished = lines();
  ASSERT_GE(finished, 25u);
  // Whatever the kill cut short, also a line half written, is not a row.
  {
    std::ofstream out(index, std::ios::app | std::ios::binary);
    out << R"({"row":{"date":"2026-12-14","gelato_product_id":"gp-cut)";
  }
  auto rows = read_catalog_rows(book());
  ASSERT_EQ(rows.size(), finished);
  for (size_t n = 0; n < finished; ++n) {
    EXPECT_EQ(rows[n].values["gelato_product_id"], "gp-" + std::to_string(n));
    EXPECT_EQ(rows[n].picture.empty(), n % 2 == 0) << n;
  }
  auto newest = read_catalog_page(book(), 0, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].values["gelato_product_id"], "gp-" + std::to_string(finished - 1));

  ASSERT_TRUE(log_product(book(), row_values(9999), png));
  write_workbook_from_index(book());
  auto back = read_workbook_rows(book());
  ASSERT_EQ(back.size(), finished + 1);
  EXPECT_EQ(back[1].values["gelato_product_id"], "gp-1");
  EXPECT_EQ(back[1].picture_png, png);
  EXPECT_EQ(back.back().values["gelato_product_id"], "gp-9999");
  EXPECT_EQ(back.back().picture_png, png);
  EXPECT_EQ(shared::read_text_file(index)->find("gp-cut"), std::string::npos);
}

// A write killed before its rename leaves its temporary file: the next start removes it, while
// the temporary file of a process that still writes stays. A product's row is known by its id.
TEST_F(WorkbookTest, TemporaryFileOfAKilledWriteIsRemovedAtTheNextStart) {
  ASSERT_TRUE(log_product(book(), row_values(1), ""));
  write_workbook_from_index(book());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  waitpid(gone, &status, 0);
  const fs::path stale = book().string() + ".tmp-" + std::to_string(gone);
  const fs::path live = book().string() + ".tmp-" + std::to_string(::getppid());
  std::ofstream(stale) << "half a workbook";
  std::ofstream(live) << "being written";
  catch_up_catalog_workbook(book());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(book()));
  EXPECT_TRUE(product_logged(book(), "gp-1"));
  EXPECT_FALSE(product_logged(book(), "gp-2"));
  EXPECT_FALSE(product_logged(book(), ""));
}

// A workbook from before the index (rows, pictures and all) is indexed once, when the first
// product is logged or the catalogue is first read, and keeps every row and picture.
TEST_F(WorkbookTest, WorkbookWithoutIndexIsIndexedOnce) {
  const auto png = make_png_thumbnail_bytes(picture(200, 400), kThumbSize);
  ASSERT_TRUE(log_product(book(), row_values(1), png));
  ASSERT_TRUE(log_product(book(), row_values(2), ""));
  json odd = {{"title", "Ünïcode & <tags>"}, {"tags", 42}, {"alt_text", true}, {"seo_title", nullptr}};
  ASSERT_TRUE(log_product(book(), odd, ""));
  write_workbook_from_index(book());
  const auto before = read_workbook_rows(book());
  fs::remove(catalog_index_path(book()));
  fs::remove_all(catalog_pictures_dir(book()));
  // An indexing killed before its flush may leave a picture cut short, and no index: the
  // next indexing writes it again rather than trusting it for existing.
  fs::create_directories(catalog_pictures_dir(book()));
  shared::write_text_atomic(catalog_pictures_dir(book()) / (shared::sha256_hex(png) + ".png"), png.substr(0, 10));

  ensure_catalog_index(book());
  auto indexed = read_catalog_rows(book());
  ASSERT_EQ(indexed.size(), 3u);
  EXPECT_EQ(indexed[2].values,
            nlohmann::ordered_json({{"title", "Ünïcode & <tags>"}, {"alt_text", "True"}, {"tags", "42"}}));
  const auto index_text = shared::read_text_file(catalog_index_path(book()));
  ensure_catalog_index(book());  // once: an existing index is never made again
  EXPECT_EQ(shared::read_text_file(catalog_index_path(book())), index_text);

  ASSERT_TRUE(log_product(book(), row_values(3), png));
  write_workbook_from_index(book());
  auto after = read_workbook_rows(book());
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].values, before[i].values) << i;
    EXPECT_EQ(after[i].picture_png, before[i].picture_png) << i;
  }
  EXPECT_EQ(after[0].picture_png, png);
  EXPECT_EQ(after[3].picture_png, png);
  // The rows of one artwork share one stored picture.
  EXPECT_EQ(std::distance(fs::directory_iterator(catalog_pictures_dir(book())), fs::directory_iterator()), 1);
}

// The artist edits the workbook in a spreadsheet program: the edits stay, and rows logged since
// follow them. A workbook this program wrote itself is never taken for an edited one, also when
// the note of its last write was not kept (a stop between the two).
TEST_F(WorkbookTest, WorkbookEditedOutsideKeepsItsEdits) {
  const auto png = make_png_thumbnail_bytes(picture(120, 120), kThumbSize);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(log_product(book(), row_values(n), png));
  write_workbook_from_index(book());
  const auto stamp = dir_ / "tovrane_product_log.index.written";
  const auto first_stamp = shared::read_text_file(stamp);
  ASSERT_TRUE(first_stamp);

  ASSERT_TRUE(log_product(book(), row_values(4), ""));
  write_workbook_from_index(book());
  shared::write_text_atomic(stamp, *first_stamp);  // as if stopped before the note was written
  ASSERT_TRUE(log_product(book(), row_values(5), ""));
  write_workbook_from_index(book());
  ASSERT_EQ(read_workbook_rows(book()).size(), 5u);

  // An edited copy: row 2 retitled, row 4 deleted.
  testkit::TempDir other;
  const auto edited = other.path() / kProductLogName;
  for (int n : {1, 2, 3, 5}) {
    auto row = row_values(n);
    if (n == 2) row["title"] = "Dusk Harbour (renamed by the artist)";
    ASSERT_TRUE(log_product(edited, row, n == 1 ? png : ""));
  }
  write_workbook_from_index(edited);
  // No write of this process is due or under way when the artist saves the edit (a background
  // write in the same instant is a race of its own, not what this case is about).
  flush_catalog_workbooks();
  fs::copy_file(edited, book(), fs::copy_options::overwrite_existing);

  ASSERT_TRUE(log_product(book(), row_values(6), png));
  write_workbook_from_index(book());
  auto rows = read_workbook_rows(book());
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.values["gelato_product_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gp-1", "gp-2", "gp-3", "gp-5", "gp-6"}));
  EXPECT_EQ(rows[1].values["title"], "Dusk Harbour (renamed by the artist)");
  EXPECT_EQ(rows[0].picture_png, png);
  EXPECT_TRUE(rows[1].picture_png.empty());
  EXPECT_EQ(rows[4].picture_png, png);
  // The list follows the edited catalogue too.
  auto newest = read_catalog_page(book(), 0, 5);
  ASSERT_EQ(newest.size(), 5u);
  EXPECT_EQ(newest[3].values["title"], "Dusk Harbour (renamed by the artist)");
}

// Logged rows reach the workbook by themselves, without a flush.
TEST_F(WorkbookTest, WorkbookIsWrittenInTheBackground) {
  ASSERT_TRUE(log_product(book(), row_values(1), ""));
  bool written = false;
  for (int i = 0; i < 600 && !written; ++i) {
    ::usleep(100'000);
    std::error_code ec;
    written = fs::exists(book(), ec) && read_workbook_rows(book()).size() == 1;
  }
  EXPECT_TRUE(written);
}


// A row logged just before the program ends is written by the exit handler, after a workbook
// written in the background earlier (the order that once left the handler reading tables the
// program's statics had already destroyed). Run in a fresh process: this program's own tables
// were built long before by the cases above.
TEST_F(WorkbookTest, RowLoggedJustBeforeTheProgramEndsIsWrittenAtExit) {
  if (const char* child_book = std::getenv("TOVRANE_WORKBOOK_EXIT_BOOK")) {
    const fs::path target = child_book;
    ASSERT_TRUE(log_product(target, row_values(1), ""));
    bool written = false;
    for (int i = 0; i < 600 && !written; ++i) {
      ::usleep(100'000);
      std::error_code ec;
      written = fs::exists(target, ec) && read_workbook_rows(target).size() == 1;
    }
    ASSERT_TRUE(written);
    ASSERT_TRUE(log_product(target, row_values(2), ""));
    return;  // the second row is left to the handler that runs at exit
  }
  testkit::ChildProcess child({"--gtest_filter=WorkbookTest.RowLoggedJustBeforeTheProgramEndsIsWrittenAtExit"},
                              {{"TOVRANE_WORKBOOK_EXIT_BOOK", book().string()},
                               {"GTEST_TOTAL_SHARDS", ""},
                               {"GTEST_SHARD_INDEX", ""},
                               {"GTEST_SHARD_STATUS_FILE", ""},
                               {"GTEST_OUTPUT", ""}},
                              fs::read_symlink("/proc/self/exe").string());
  auto status = child.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "timed out";
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  auto rows = read_workbook_rows(book());
  ASSERT_EQ(rows.size(), 2u);
  // Column A keeps its width of 12 characters (plus the padding the spreadsheet format adds).
  auto sheet = zip_part(book(), "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find(R"(<col min="1" max="1" width="12.7)"), std::string::npos) << sheet.substr(0, 600);
}

}  // namespace
}  // namespace tovrane::worker
