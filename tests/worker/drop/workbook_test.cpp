// The catalogue workbook: header, styles and frozen panes, rows appended through the reader
// with their pictures kept, an unreadable file kept aside, and one writer at a time across
// processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <vips/vips8>

#include "kit/temp_dir.h"
#include "shared/xlsx_reader.h"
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
  // A failure to write is reported, and the file stays as it was.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(log_product(book(), row_values(2), ""));
    EXPECT_EQ(read_workbook_rows(book()).size(), 1u);
  }
  fs::permissions(dir_.path(), fs::perms::owner_all);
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
  auto rows = read_workbook_rows(book());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kProcs * kRows));
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tovrane::worker
