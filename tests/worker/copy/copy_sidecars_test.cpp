/*
 * These tests pin down how hand-written copy reaches a drop: small value parsers first, then CSV
 * and XLSX sheets read into rows, then the lookup that merges a folder's sheets, then a JSON
 * sidecar laid over a matching sheet row. The later tests follow that merged object into the copy
 * overrides and the thumbnail settings. Each test that reads files builds them in its own
 * temporary folder, and tests that depend on configuration install their settings for the length
 * of a scope. Bad input is checked at two levels: the sheet reader throws, while the folder and
 * sidecar loaders log a message and carry on.
 */
#include "worker/copy/copy_sidecars.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>

#include "kit/temp_dir.h"
#include "kit/xlsx_parts.h"
#include "worker/drop/thumbnail_utils.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using shared::ScopedSettings;
using shared::SettingsMap;
using testkit::LogCapture;
using testkit::TempDir;

// ---- small parsers ----

TEST(CopySidecars, ParseBoolFollowsItsTable) {
  // Null stands for a missing value and returns the second argument, which is true when left out.
  EXPECT_TRUE(parse_bool(nullptr));
  EXPECT_FALSE(parse_bool(nullptr, false));
  // The fallback stays at true here, so a false result can only come from the value itself. Text
  // is compared trimmed and without case: " OFF " is read as off. An empty string is false, unlike
  // null.
  for (const auto& v : {json(false), json(""), json(" OFF "), json("No"), json("0"), json("false"), json(0)}) {
    EXPECT_FALSE(parse_bool(v)) << v.dump();
  }
  // The fallback is now false, so true must come from the value. Text outside the false words
  // counts as true, which is why "2" passes.
  for (const auto& v : {json(true), json("yes"), json("True"), json("on"), json(1), json("2"), json(0.5)}) {
    EXPECT_TRUE(parse_bool(v, false)) << v.dump();
  }
}

TEST(ThumbnailSettings, NormaliseEveryField) {
  struct Case {
    json in;
    json out;
  };
  auto t = [](bool e, int s, const char* c) { return json{{"enabled", e}, {"size", s}, {"crop_mode", c}}; };
  // A missing "enabled" gives true, but one that is present and null gives false. A size of 600 is
  // a valid number yet still becomes 1024, while 512.9 is cut to 512 and kept. Crop modes are
  // trimmed and lowercased before the comparison, and "fit" matches none, so it becomes "center".
  for (const Case& c : std::vector<Case>{
           {nullptr, t(true, 1024, "center")},
           {json::object(), t(true, 1024, "center")},
           {{{"enabled", "Off"}, {"size", 512}}, t(false, 512, "center")},
           {{{"enabled", 1}, {"size", "768"}}, t(true, 768, "center")},
           {{{"enabled", nullptr}, {"size", 600}}, t(false, 1024, "center")},
           {{{"enabled", 0}, {"size", "big"}}, t(false, 1024, "center")},
           {{{"size", 4000}, {"crop_mode", "Fit-To-Height "}}, t(true, 1024, "fit-to-height")},
           {{{"size", ""}, {"crop_mode", "fit"}}, t(true, 1024, "center")},
           {{{"size", 512.9}, {"crop_mode", "FIT-TO-WIDTH"}}, t(true, 512, "fit-to-width")},
           {{{"enabled", "yes"}, {"crop_mode", ""}}, t(true, 1024, "center")},
       }) {
    EXPECT_EQ(normalize_thumbnail_settings(c.in), c.out) << c.in.dump();
  }
}

TEST(ThumbnailSettings, EnvironmentDefaultsAndSidecarOverrides) {
  {
    // The inner braces end this object's life before the second set of settings is installed.
    ScopedSettings s(SettingsMap{{"THUMBNAIL_ENABLED", "True"}, {"THUMBNAIL_SIZE", ""}, {"THUMBNAIL_CROP_MODE", ""}});
    // The sidecar names only a size, so "enabled" still comes from the settings and the empty crop
    // mode becomes "center".
    EXPECT_EQ(resolve_thumbnail_settings({{"thumbnail", {{"size", 512}}}}),
              json({{"enabled", true}, {"size", 512}, {"crop_mode", "center"}}));
  }
  ScopedSettings s(
      SettingsMap{{"THUMBNAIL_ENABLED", "off"}, {"THUMBNAIL_SIZE", "x"}, {"THUMBNAIL_CROP_MODE", "fit-to-width"}});
  EXPECT_EQ(resolve_thumbnail_settings(json::object()),
            json({{"enabled", false}, {"size", 1024}, {"crop_mode", "fit-to-width"}}));
  // The override replaces the setting before values are normalised: "nope" displaces
  // "fit-to-width" and then becomes "center", so the setting does not come back.
  EXPECT_EQ(resolve_thumbnail_settings({{"thumbnail", {{"enabled", "1"}, {"crop_mode", "nope"}}}}),
            json({{"enabled", true}, {"size", 1024}, {"crop_mode", "center"}}));
  // A "thumbnail" entry that is not an object is ignored as a whole and the settings stand alone.
  EXPECT_EQ(resolve_thumbnail_settings({{"thumbnail", "big"}}),
            json({{"enabled", false}, {"size", 1024}, {"crop_mode", "fit-to-width"}}));
}

// ---- sheets ----

std::filesystem::path write_xlsx(const TempDir& dir, const std::string& name,
                                 const std::vector<std::vector<std::string>>& rows) {
  // The first inner vector is the header row. A value starting with '#' is written as a number
  // cell, so "#1234" stores the number 1234, and other values are written as text.
  auto path = dir / name;
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Copy");
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& v = rows[r][c];
      // An empty value leaves the cell out of the sheet instead of storing an empty string, so
      // rows with gaps are tested as well.
      if (v.empty()) continue;
      if (v[0] == '#') {
        worksheet_write_number(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), std::stod(v.substr(1)),
                               nullptr);
      } else {
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), v.c_str(), nullptr);
      }
    }
  }
  // libxlsxwriter writes the file and frees the workbook here, so the path is not readable before
  // this call and wb must not be used after it.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return path;
}

TEST(CopySheets, CsvWithByteOrderMarkQuotesAndBlankLines) {
  TempDir dir;
  // The byte order mark sits directly before the first header and would become part of its name if
  // kept. The headers also need trimming and lowercasing, and the extension is in capitals. The
  // first data row holds a comma, a line break and doubled quotes inside quoted fields.
  auto path = dir.write("copy.CSV",
                        "\xEF\xBB\xBF"
                        "FileName , Title,Description,Extra\r\n"
                        "IMG_1.jpg,\"Dusk, again\",\"Line one\nline \"\"two\"\"\"\r\n"
                        "\r\n"
                        "IMG_2.png,Short\n");
  auto rows = read_copy_sidecar_sheet(path);
  // The line break inside quotes does not start a row and the blank line does not count as one,
  // which leaves two.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("filename"), "IMG_1.jpg");
  EXPECT_EQ(rows[0].at("title"), "Dusk, again");
  EXPECT_EQ(rows[0].at("description"), "Line one\nline \"two\"");
  EXPECT_EQ(rows[0].count("extra"), 0u) << "a column that is not read is not kept";
  EXPECT_EQ(rows[1].at("description"), "") << "a missing cell is empty";

  // An unclosed quote makes the whole sheet fail; the rows read so far are not returned.
  EXPECT_THROW(read_copy_sidecar_sheet(dir.write("bad.csv", "filename,title\nx.jpg,\"open")), std::exception);
  // The byte E9 followed by a line feed is not valid UTF-8, and it is refused instead of being
  // replaced.
  EXPECT_THROW(read_copy_sidecar_sheet(dir.write("latin1.csv", "filename,title\nx.jpg,caf\xE9\n")), std::exception);
  // An extension that is not a sheet's gives no rows and no exception.
  EXPECT_TRUE(read_copy_sidecar_sheet(dir.write("notes.txt", "filename\nx.jpg\n")).empty());
}

TEST(CopySheets, XlsxActiveSheetSkipsBlankRows) {
  TempDir dir;
  // The third header is empty, so the text under it has no column to belong to. The third row has
  // only an empty and a whitespace cell and must be skipped, leaving two rows.
  auto path = write_xlsx(dir, "copy.xlsx",
                         {{"filename", " TITLE ", "", "product_tags"},
                          {"IMG_5072.jpg", "Harbour", "ignored", "a, b"},
                          {"", "  "},
                          {"#1234", "Numbered"}});
  auto rows = read_copy_sidecar_sheet(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("title"), "Harbour");
  EXPECT_EQ(rows[0].count(""), 0u) << "a column that is not read is not kept";
  EXPECT_EQ(rows[0].at("product_tags"), "a, b");
  // A whole number comes back without a decimal part, so a numeric file name can still match.
  EXPECT_EQ(rows[1].at("filename"), "1234");
  EXPECT_THROW(read_copy_sidecar_sheet(dir.write("fake.xlsx", "not a zip")), std::exception);
}

// A small sheet that names the last column (XFD) in each of 2,000 rows: held as the cells it
// has, its row for the artwork applies with the title written in that far column.
TEST(CopySheets, XlsxNamingTheLastColumnInEveryRowIsReadAsTheCellsItHolds) {
  TempDir dir;
  const auto path = testkit::write_far_column_copy_sheet(dir / "far.xlsx", 2000, "IMG_5072.jpg", "Harbour at Dusk");
  // The file is under 64 KiB, yet a full grid would need 2,000 rows times 16,384 columns, about
  // 32.8 million cells.
  ASSERT_LT(std::filesystem::file_size(path), 64u * 1024);

  auto rows = read_copy_sidecar_sheet(path);
  ASSERT_EQ(rows.size(), 2001u);
  // Comparing the whole row also proves that no entries were made for the columns between the two.
  // The row has a title but no file name, so the reader keeps it.
  EXPECT_EQ(rows[0], (SheetRow{{"filename", ""}, {"title", "x"}}));
  EXPECT_EQ(rows[2000], (SheetRow{{"filename", "IMG_5072.jpg"}, {"title", "Harbour at Dusk"}}));
  // The lookup has no entry for rows without a file name, so only the last row contributes keys.
  auto lookup = load_batch_copy_sidecar(dir.path());
  EXPECT_EQ(lookup.size(), 2u);  // by name and by stem
  EXPECT_EQ(lookup.at("img_5072").at("title"), "Harbour at Dusk");
}

// A sheet whose cells would take more memory than a file of its size may is refused as a whole,
// saying so; the drop goes on with the other sheets.
TEST(CopySheets, SheetPastItsMemoryBoundIsLeftOutSayingSo) {
  TempDir dir;
  // One long shared string in 10,000 cells: a small file, 40 MB of cells.
  std::string sheet = "<worksheet><sheetData>";
  // Each row refers to shared string 0, so the long text is stored once in the file but would be
  // repeated for each cell once expanded.
  for (int r = 1; r <= 10000; ++r)
    sheet += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  const auto hostile = testkit::write_xlsx_parts(dir / "hostile.xlsx", sheet,
                                                 "<sst><si><t>" + std::string(4000, 'w') + "</t></si></sst>");
  // A good sheet in the same folder shows that the refusal affects one file only.
  dir.write("copy.csv", "filename,title\nIMG_5072.jpg,Harbour\n");
  LogCapture log;
  auto lookup = load_batch_copy_sidecar(dir.path());
  EXPECT_EQ(lookup.at("img_5072.jpg").at("title"), "Harbour");
  EXPECT_EQ(lookup.size(), 2u);
  EXPECT_TRUE(log.has("Could not parse copy sidecar " + hostile.string() + ": sheet \"Only\" is too large to read"))
      << log.text();
  EXPECT_TRUE(log.has("; the drop goes on without this sheet")) << log.text();
}

TEST(CopySheets, LookupByNameAndStemLaterRowsWinOnlyForTheFullName) {
  TempDir dir;
  // Keys are lowercased, so the first two rows share "img_5072.jpg" and the second replaces the
  // first. Their common stem "img_5072" keeps the first row. The row with a blank file name is
  // dropped, and "Sunset" has no extension, so its name and stem are one key. That makes three
  // keys.
  dir.write("a.csv",
            "filename,title,description,seo_title,seo_description,alt_text,product_tags\n"
            "IMG_5072.jpg, First ,d1,,,,\n"
            "img_5072.JPG,Second,d2,,,,\n"
            "  ,orphan,,,,,\n"
            "Sunset,By stem,,,,,\n");
  dir.write("broken.xlsx", "garbage");
  LogCapture log;
  auto lookup = load_batch_copy_sidecar(dir.path());
  EXPECT_EQ(lookup.at("img_5072.jpg").at("title"), "Second");
  EXPECT_EQ(lookup.at("img_5072").at("title"), "First");
  EXPECT_EQ(lookup.at("img_5072").at("product_tags"), "");
  EXPECT_EQ(lookup.at("sunset").at("title"), "By stem");
  EXPECT_EQ(lookup.size(), 3u);
  EXPECT_TRUE(log.has("Could not parse copy sidecar " + (dir / "broken.xlsx").string()));
  // A folder that does not exist counts as one without sheets.
  EXPECT_TRUE(load_batch_copy_sidecar(dir / "missing").empty());
}

// ---- sidecar data ----

class SidecarDataTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and dirs_ is built from root_, so root_
  // has to stay first.
  TempDir root_;
  SidecarFolders dirs_{root_ / "incoming", root_ / "processing"};
  void SetUp() override {
    std::filesystem::create_directories(dirs_.incoming);
    std::filesystem::create_directories(dirs_.processing);
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed before a
  // test reads the file.
  void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

TEST_F(SidecarDataTest, JsonSidecarWinsFieldByFieldOverASheetRow) {
  write(dirs_.incoming / "IMG_5072.json", R"({"title": "From JSON", "description": "", "mood_hint": 1})");
  write(dirs_.incoming / "copy.csv",
        "filename,title,description,product_tags\nIMG_5072.jpg,From sheet,Sheet words,\"a, b\"\n");
  LogCapture log;
  // Neither image is created: the sidecars are found from the paths alone. The artwork comes
  // first, its preview second.
  json data = load_sidecar_data(dirs_.processing / "IMG_5072.tif", dirs_.processing / "IMG_5072.png", dirs_);
  EXPECT_EQ(data["title"], "From JSON");
  EXPECT_EQ(data["description"], "Sheet words") << "an empty JSON value is filled from the sheet";
  EXPECT_EQ(data["product_tags"], "a, b");
  EXPECT_EQ(data["mood_hint"], 1) << "unknown keys are kept";
  // The message lists the fields the sheet row filled in, including the title that the JSON value
  // then overrides.
  EXPECT_TRUE(log.has("info Copy sidecar matched IMG_5072.tif: title, description, product_tags")) << log.text();
  EXPECT_TRUE(log.has("contains unrecognized keys (ignored in this version): ['mood_hint']")) << log.text();
  EXPECT_TRUE(std::filesystem::exists(dirs_.incoming / "IMG_5072.json")) << "the sidecar is never moved";

  // The overrides carry the copy keys and product tags, nothing else.
  json overrides = resolve_copy_overrides(data);
  EXPECT_EQ(overrides["title"], "From JSON");
  EXPECT_EQ(overrides["product_tags"], "a, b");
  EXPECT_FALSE(overrides.contains("mood_hint"));
}

TEST_F(SidecarDataTest, MalformedSidecarFallsToThePreviewsAndBlankRowsChangeNothing) {
  write(dirs_.incoming / "art.json", "{broken");
  write(dirs_.incoming / "art__src.json", R"(["not", "an object"])");
  write(root_ / "outside.json", R"({"title": "never read"})");
  // "art" matches art.jpg by its stem, but the title is empty, so the row is found and adds
  // nothing.
  write(dirs_.incoming / "sheet.csv", "filename,title\nart,\n");
  LogCapture log;
  // The artwork's sidecar does not parse and the preview's is an array, so neither supplies data
  // and the result is an empty object, not null.
  json data = load_sidecar_data(dirs_.processing / "art.jpg", dirs_.processing / "art__src.jpg", dirs_);
  EXPECT_EQ(data, json::object());
  EXPECT_TRUE(log.has("warning Could not parse sidecar " + (dirs_.incoming / "art.json").string()));
  EXPECT_TRUE(log.has("Copy sidecar matched art.jpg: (blank row)"));

  // The artwork's own sidecar is still broken, so this value can only arrive through the preview's
  // name.
  write(dirs_.incoming / "art__src.json", R"({"alt_text": "From the preview's sidecar"})");
  data = load_sidecar_data(dirs_.processing / "art.jpg", dirs_.processing / "art__src.jpg", dirs_);
  EXPECT_EQ(data["alt_text"], "From the preview's sidecar");
}

TEST_F(SidecarDataTest, FilesOutsideTheProcessingFolderUseTheirOwnFolder) {
  // A catalogue run works on files where they lie.
  auto folder = root_ / "catalog";
  std::filesystem::create_directories(folder);
  // The sidecar lies beside the piece and not in the incoming folder, so finding it shows that the
  // folder was chosen from the artwork's path.
  write(folder / "piece.json", R"({"title": "Beside the file", "thumbnail": {"size": 768}})");
  json data = load_sidecar_data(folder / "piece.tif", folder / "piece.png", dirs_);
  EXPECT_EQ(data["title"], "Beside the file");
  ScopedSettings s(SettingsMap{{"THUMBNAIL_ENABLED", ""}, {"THUMBNAIL_SIZE", ""}, {"THUMBNAIL_CROP_MODE", ""}});
  // An empty THUMBNAIL_ENABLED counts as off, and a size in the sidecar does not switch thumbnails
  // on.
  EXPECT_EQ(resolve_thumbnail_settings(data), json({{"enabled", false}, {"size", 768}, {"crop_mode", "center"}}));
}

TEST(CopyOverrides, ModesFromSettingsAndSidecarKeysEvenWhenEmpty) {
  ScopedSettings s(SettingsMap{{"TITLE_MODE", "filename"},
                               {"TITLE_TEMPLATE", ""},
                               {"DESCRIPTION_MODE", ""},
                               {"DESCRIPTION_TEMPLATE", ""},
                               {"SEO_TITLE_MODE", "template"},
                               {"SEO_TITLE_TEMPLATE", "{title} print"},
                               {"SEO_DESCRIPTION_MODE", "ai"},
                               {"SEO_DESCRIPTION_TEMPLATE", ""},
                               {"ALT_TEXT_MODE", "same_as_title"},
                               {"ALT_TEXT_TEMPLATE", ""}});
  json defaults = default_copy_settings();
  EXPECT_EQ(defaults["title_mode"], "filename");
  EXPECT_EQ(defaults["description_mode"], "ai") << "an empty mode variable counts as ai";
  EXPECT_EQ(defaults["seo_title_template"], "{title} print");
  // Five copy fields with a mode and a template each make ten keys.
  EXPECT_EQ(defaults.size(), 10u);

  // Only keys present in the sidecar are carried over. A caller can therefore tell an absent
  // "description" from an empty "title_mode".
  json overrides = resolve_copy_overrides({{"title_mode", ""}, {"seo_title", "  "}, {"thumbnail", {{"size", 512}}}});
  EXPECT_EQ(overrides["title_mode"], "") << "present but empty still wins";
  EXPECT_EQ(overrides["seo_title"], "  ");
  EXPECT_FALSE(overrides.contains("thumbnail"));
  EXPECT_FALSE(overrides.contains("description"));
  EXPECT_TRUE(ai_is_needed(overrides)) << "the seo description mode is still ai";
}

}  // namespace
}  // namespace tovrane::worker
