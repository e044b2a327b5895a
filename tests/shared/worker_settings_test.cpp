/*
 * Drives the worker's settings code through real files and environment variables: template tables,
 * the merged configuration, load-time values and the snapshot reload. A test usually sets
 * variables with use_env, writes JSON into a temporary directory, calls a loader, then checks the
 * result and the captured log. The loaders share process-wide state, read back through
 * templates(), env_value() and shopify_settings(), so the order of writes and reloads inside a
 * test matters. In the snapshot tests one call of hot_reload_user_snapshot stands for one tick of
 * the worker, and what a tick does depends on the ticks before it.
 */
#include "shared/worker_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "kit/temp_dir.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_master.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::LogCapture;
using testkit::ScopedEnv;
using testkit::TempDataDir;
using testkit::TempDir;

using testkit::cleared_worker_env;

// Gives each test its own data directory and an environment cleared of worker variables, with the
// settings already initialised from them.
class WorkerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_env({}); }
  // Replaces the test's variables rather than adding to them: a name passed to an earlier call and
  // left out of this one is no longer set by the fixture. A test may call it again after SetUp to
  // start over with its own values.
  void use_env(std::map<std::string, std::optional<std::string>> extra) {
    // The old ScopedEnv has to go first. make_unique builds the new object before the assignment
    // destroys the old one, so without this reset the old destructor would run last and could undo
    // the new values.
    env_.reset();
    env_ = std::make_unique<ScopedEnv>(cleared_worker_env(std::move(extra)));
    // Load-time values are taken from the environment by this call, so it must follow the change
    // of variables; otherwise load_time_settings() and folders() would still reflect the previous
    // ones.
    init_worker_settings();
  }
  // Takes a json value, so what it writes is always well formed. Tests that need truncated text
  // call data_.write directly.
  void write_json(const std::string& rel, const json& value) { data_.write(rel, value.dump(2)); }

  TempDataDir data_;
  // Declared after data_ and therefore destroyed before it, so the variables are released while
  // the directory still exists.
  std::unique_ptr<ScopedEnv> env_;
};

// Keeps table order, so comparing the result with a vector checks the position of the templates as
// well as their presence.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, TemplateRecord>>& table) {
  std::vector<std::string> out;
  for (const auto& [n, _] : table) out.push_back(n);
  return out;
}

// Moves a file's modification time forward so a reload sees it as changed.
void touch_later(const fs::path& p, int seconds) {
  // Steps from the file's own time, not from the clock, so the new time differs even if two writes
  // fall within one unit of the filesystem's time resolution.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

TEST_F(WorkerSettingsTest, ValidationKeepsGoodEntriesAndWarnsForEachBadOne) {
  LogCapture log;
  json entries = json::array({
      "not an object",
      {{"gelato_id", "g0"}},
      {{"name", "   "}, {"gelato_id", "g0"}},
      {{"name", "A"}, {"gelato_id", "g1"}},
      {{"name", "B"}},
      {{"name", "C"}, {"enabled", false}},
      {{"name", "A"}, {"template_id", "t2"}},
  });
  // Entries 0, 1, 2 and 4 are dropped: a string, a missing name, a blank name and a missing id.
  // Entries 3, 5 and 6 remain as valid[0] to valid[2]. C passes without an id because it is
  // disabled, and the second A passes on its template_id alone.
  json valid = validate_templates(entries, "templates.json");
  ASSERT_EQ(valid.size(), 3u);
  EXPECT_EQ(valid[0]["gelato_id"], "g1");
  EXPECT_EQ(valid[1]["name"], "C");
  EXPECT_EQ(valid[2]["template_id"], "t2");
  EXPECT_TRUE(log.has("warning Template #0 from templates.json is not a dict - skipping"));
  EXPECT_TRUE(log.has("warning Template #1 from templates.json has no 'name' - skipping"));
  EXPECT_TRUE(log.has("warning Template #2 from templates.json has no 'name' - skipping"));
  EXPECT_TRUE(log.has("warning Template 'B' from templates.json has no gelato_id - skipping"));
  // A duplicate is warned about but not removed here, which is why both entries named A are in the
  // result. The later one replaces the earlier when load_templates builds its table.
  EXPECT_EQ(log.count("Duplicate template name 'A' in templates.json - later entry will overwrite"), 1u);
  // The summary line belongs to the case where no entry survives, and three did.
  EXPECT_FALSE(log.has("were invalid"));
}

TEST_F(WorkerSettingsTest, ValidationRefusesNonListsAndReportsAllInvalid) {
  try {
    // The braces hold one key and value pair, so this is a JSON object. A wrong top-level type
    // throws, while a bad entry inside a list is merely skipped.
    validate_templates(json{{"name", "A"}}, "tovrane_config.json");
    FAIL() << "expected a format error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Template config from tovrane_config.json must be a JSON array, got object. Check your templates.json "
                 "or config.");
  }
  LogCapture log;
  // The number is not an object and X has no id, so both entries go and the summary reports 2.
  EXPECT_TRUE(validate_templates(json::array({1, json{{"name", "X"}}}), "src").empty());
  EXPECT_TRUE(log.has("All 2 template entries from src were invalid - worker will run with no templates"));
  EXPECT_TRUE(validate_templates(json::array(), "src").empty());
  // The count stays at 1 because an empty list is a valid way to have no templates and logs no
  // summary.
  EXPECT_EQ(log.count("were invalid"), 1u);
}

// For templates in the settings file a non-empty template_id is preferred. A has an empty one and
// falls back to g1, while T has both and gets t7. The disabled entry is left out of the table
// altogether.
TEST_F(WorkerSettingsTest, SettingsFileTemplatesTakeTemplateIdElseGelatoId) {
  write_json("tovrane_config.json",
             {{"templates",
               {{{"name", "A"}, {"template_id", ""}, {"gelato_id", "g1"}, {"shopify_title", "  Poster  "}},
                {{"name", "Off"}, {"gelato_id", "g9"}, {"enabled", false}},
                {{"name", "T"}, {"template_id", "t7"}, {"gelato_id", "g7"}, {"type", "phone-case"}}}}});
  auto table = load_templates();
  ASSERT_EQ(names_of(table), (std::vector<std::string>{"A", "T"}));
  EXPECT_EQ(table[0].second.gelato_id, "g1");
  // A names no type, so this is the default.
  EXPECT_EQ(table[0].second.type, "wall-art");
  EXPECT_EQ(table[0].second.shopify_title, "Poster");
  EXPECT_EQ(table[1].second.gelato_id, "t7");
  EXPECT_EQ(table[1].second.type, "phone-case");
}

// The input A=g1, B=g3, A=g2 gives the table A=g2, B=g3: the first occurrence fixes the position
// and the last one supplies the values.
TEST_F(WorkerSettingsTest, LaterDuplicateReplacesValuesAndKeepsPlace) {
  LogCapture log;
  write_json("tovrane_config.json", {{"templates",
                                      {{{"name", "A"}, {"gelato_id", "g1"}},
                                       {{"name", "B"}, {"gelato_id", "g3"}},
                                       {{"name", "A"}, {"gelato_id", "g2"}}}}});
  auto table = load_templates();
  ASSERT_EQ(names_of(table), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(table[0].second.gelato_id, "g2");
  EXPECT_EQ(log.count("Duplicate template name"), 1u);
}

// An entry with just a template_id passes validation, yet yields no row when it comes from
// templates.json. Adding a gelato_id makes the row appear, and its id is g1 even though t1 is also
// present.
TEST_F(WorkerSettingsTest, TemplatesJsonReadsOnlyGelatoId) {
  write_json("templates.json", json::array({{{"name", "A"}, {"template_id", "t1"}}}));
  EXPECT_TRUE(load_templates().empty());
  write_json("templates.json", json::array({{{"name", "A"}, {"template_id", "t1"}, {"gelato_id", "g1"}}}));
  auto table = load_templates();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].second.gelato_id, "g1");
}

TEST_F(WorkerSettingsTest, BrokenSettingsFileFallsBackToTemplatesJsonWithAPrintedWarning) {
  data_.write("tovrane_config.json", "{\"templates\": [");
  write_json("templates.json", json::array({{{"name", "File"}, {"gelato_id", "g1"}}}));
  // This warning is printed to standard output and not logged, so LogCapture is not used to find
  // it.
  testing::internal::CaptureStdout();
  auto table = load_templates();
  // Ends the capture as well as returning the text, so it comes before the checks and their
  // failure output reaches the console.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING: Could not load templates from config: "), std::string::npos) << out;
  EXPECT_EQ(names_of(table), (std::vector<std::string>{"File"}));

  LogCapture log;
  // The settings file is still truncated, so loading falls through to templates.json again. There
  // the format error thrown by validate_templates is caught and logged, and the caller gets an
  // empty table instead of an exception.
  data_.write("templates.json", "{\"name\": \"not a list\"}");
  EXPECT_TRUE(load_templates().empty());
  EXPECT_TRUE(
      log.has("Could not load templates.json: Template config from templates.json must be a JSON array, got "
              "object. Check your templates.json or config.. Using empty template set."));
}

// The snapshot directory is consulted per file. While it is empty the base directory's templates
// are used; once it holds templates.json that copy replaces the base list, with no merging of the
// two.
TEST_F(WorkerSettingsTest, SnapshotTemplatesComeFirst) {
  TempDir snap;
  use_env({{"TOVRANE_TEMPLATES_DIR", snap.path().string()}});
  write_json("templates.json", json::array({{{"name", "Base"}, {"gelato_id", "g1"}}}));
  EXPECT_EQ(names_of(load_templates()), (std::vector<std::string>{"Base"}));
  snap.write("templates.json", json::array({{{"name", "Snap"}, {"gelato_id", "g2"}}}).dump());
  EXPECT_EQ(names_of(load_templates()), (std::vector<std::string>{"Snap"}));
  EXPECT_EQ(resolve_tpl_file("templates.json"), snap.path() / "templates.json");
  // The snapshot has no such file, so the base path is returned, although nothing exists there
  // either. A caller must still cope with a missing file.
  EXPECT_EQ(resolve_tpl_file("printful_templates.json"), data_.path() / "printful_templates.json");
}

// A value of nothing but spaces counts as unset, so it is not taken as a directory name.
TEST_F(WorkerSettingsTest, BlankTemplatesDirMeansBaseDirectory) {
  use_env({{"TOVRANE_TEMPLATES_DIR", "   "}});
  EXPECT_EQ(resolve_tpl_file("templates.json"), data_.path() / "templates.json");
}

// The expected value is exact text, so key order matters too: "type" comes before "children",
// whereas a plain nlohmann::json object would sort them the other way round. The nodes follow in
// the order name, description, bullets, note.
TEST_F(WorkerSettingsTest, FormatDetailsDocument) {
  json entry = {{"name", "Poster"}, {"description", "Matte"}, {"bullets", {"A", "B"}}, {"note", "Ships flat"}};
  EXPECT_EQ(
      build_format_details_entry(entry),
      R"({"type":"root","children":[{"type":"paragraph","children":[{"type":"text","value":"Poster","bold":true}]},)"
      R"({"type":"paragraph","children":[{"type":"text","value":"Matte"}]},)"
      R"({"type":"list","listType":"unordered","children":[{"type":"list-item","children":[{"type":"text","value":"A"}]},)"
      R"({"type":"list-item","children":[{"type":"text","value":"B"}]}]},)"
      R"({"type":"paragraph","children":[{"type":"text","value":"Note: Ships flat"}]}]})");
  // Empty fields produce no node at all, so neither an empty paragraph nor an empty list follows
  // the name.
  EXPECT_EQ(
      build_format_details_entry({{"name", "X"}, {"description", ""}, {"bullets", json::array()}}),
      R"({"type":"root","children":[{"type":"paragraph","children":[{"type":"text","value":"X","bold":true}]}]})");
}

// Follows the document from its root to the first paragraph's first text node. The lookup by at()
// throws for a template without an intro, so a missing one fails the test instead of reading as
// empty.
json intro_text(const std::shared_ptr<const TemplateTables>& t, const std::string& name) {
  return t->category_intro.at(name)["children"][0]["children"][0]["value"];
}

TEST_F(WorkerSettingsTest, DerivedLookupsFromAllProviders) {
  LogCapture log;
  use_env({{"PRODUCT_INTRO_WALL", ""}, {"ARTIST_NAME", "Ada"}, {"STORE_NAME", "Shop"}});
  write_json("tovrane_config.json",
             {{"templates",
               {{{"name", "Poster"}, {"gelato_id", "g1"}, {"type", "wall-art"}, {"description", "gelato"}},
                {{"name", "Case"}, {"gelato_id", "g2"}, {"type", "phone-case"}},
                {{"name", "Mug"}, {"gelato_id", "g3"}, {"type", "mug"}}}}});
  // These entries mostly carry no type, so the category comes from the name: Phone Cover and
  // Leather Wallet count as phone cases, Framed Print as wall art. The empty name and the bare
  // string add nothing to the lookups.
  write_json("printful_templates.json", json::array({{{"name", "Phone Cover"}},
                                                     {{"name", "Leather Wallet"}},
                                                     {{"name", "Poster"}, {"description", "printful"}},
                                                     {{"name", "Framed Print"}},
                                                     {{"name", ""}},
                                                     "junk"}));
  // Tote's name says nothing about its category, but its type places it in wall art, which shows
  // that the type is matched regardless of case.
  write_json("printify_templates.json",
             json::array({{{"name", "Slim Wallet"}}, {{"name", "Tote"}, {"type", "WALL-ART"}}}));
  write_json("prodigi_templates.json", json::array({{{"name", "Dibond Panel"}}, {{"name", "Phone Case"}}}));
  reload_templates();
  // Fetched after the reload because a pointer obtained earlier would keep showing the previous
  // tables.
  auto t = templates();

  // Just the templates of the main table are listed. The other providers' entries feed the derived
  // lookups without becoming templates of their own here.
  EXPECT_EQ(t->names(), (std::vector<std::string>{"Poster", "Case", "Mug"}));
  EXPECT_EQ(t->wall_art_types, (std::set<std::string>{"Poster", "Framed Print", "Tote", "Dibond Panel"}));
  EXPECT_EQ(t->phone_case_types, (std::set<std::string>{"Case", "Phone Cover", "Leather Wallet"}));
  // Gelato's entry wins for a shared name.
  EXPECT_EQ(t->format_details.at("Poster")["children"][1]["children"][0]["value"], "gelato");
  // Slim Wallet is in neither category set, yet it still gets format details.
  EXPECT_TRUE(t->format_details.count("Slim Wallet"));
  // Intros: a present but empty name gives an empty paragraph; absent names the defaults.
  EXPECT_EQ(intro_text(t, "Poster"), "");
  EXPECT_EQ(
      intro_text(t, "Case"),
      "Original light photography by Ada. Printed to order on a dual-layer protective case and shipped worldwide.");
  EXPECT_EQ(intro_text(t, "Mug"), "Original artwork by Shop. Printed to order.");
  EXPECT_EQ(intro_text(t, "Slim Wallet"), "Original artwork by Shop. Printed to order.");  // no wallet for Printify
  EXPECT_EQ(intro_text(t, "Phone Case"), "Original artwork by Shop. Printed to order.");   // no phone for Prodigi
  EXPECT_TRUE(log.has("info Templates reloaded: Poster, Case, Mug"));
}

// Printful's file is processed before Printify's broken one, and its result survives the failure.
// Canvas therefore reaches the wall-art set although the main table is empty and the reload
// reports no names.
TEST_F(WorkerSettingsTest, UnreadableProviderFileKeepsWhatCameBefore) {
  LogCapture log;
  write_json("printful_templates.json", json::array({{{"name", "Canvas"}}}));
  data_.write("printify_templates.json", "[{\"name\": \"Cover\"}, ");
  auto names = reload_templates();
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(log.has("info Templates reloaded: (none)"));
  EXPECT_TRUE(log.has("debug _build_dynamic_lookups: could not load printify_templates.json: "));
  EXPECT_EQ(templates()->wall_art_types, (std::set<std::string>{"Canvas"}));
}

// A usable value in the settings file beats the environment, so GELATO_API_KEY stays file-key. A
// blank one counts as a gap, so PRINTFUL_TOKEN becomes env-pf. Provider files go the other way: a
// non-empty list replaces the one in the settings file, while an empty or unreadable file changes
// nothing.
TEST_F(WorkerSettingsTest, FullConfigSettingsFileWinsEnvironmentFillsGaps) {
  LogCapture log;
  use_env({{"GELATO_API_KEY", "env-key"},
           {"PRINTFUL_TOKEN", "env-pf"},
           {"B2_KEY_ID", "b2"},
           {"ARTIST_NAME", "Ada"},
           {"SHOPIFY_STORE", ""}});
  write_json("tovrane_config.json", {{"GELATO_API_KEY", "file-key"},
                                     {"PRINTFUL_TOKEN", "   "},
                                     {"PRODIGI_API_KEY", nullptr},
                                     {"printful_templates", {{{"name", "old"}}}},
                                     {"printify_templates", {{{"name", "keep"}}}},
                                     {"social", {{"enabled", true}}}});
  write_json("printful_templates.json", json::array({{{"name", "new"}}}));
  write_json("printify_templates.json", json::array());
  data_.write("prodigi_templates.json", "{bad");
  json cfg = load_full_config();
  EXPECT_EQ(cfg["GELATO_API_KEY"], "file-key");
  EXPECT_EQ(cfg["PRINTFUL_TOKEN"], "env-pf");
  EXPECT_EQ(cfg["B2_KEY_ID"], "b2");
  EXPECT_FALSE(cfg.contains("ARTIST_NAME"));    // not a credential name
  EXPECT_FALSE(cfg.contains("SHOPIFY_STORE"));  // an empty environment value fills nothing
  EXPECT_TRUE(cfg["PRODIGI_API_KEY"].is_null());
  EXPECT_EQ(cfg["printful_templates"], json::array({{{"name", "new"}}}));
  EXPECT_EQ(cfg["printify_templates"], json::array({{{"name", "keep"}}}));
  // Checked with contains() because operator[] on a non-const json would insert the missing key.
  EXPECT_FALSE(cfg.contains("prodigi_templates"));
  EXPECT_EQ(cfg["social"]["enabled"], true);
  EXPECT_TRUE(log.has("debug _load_full_config: could not load prodigi_templates.json: "));
  // Pins the size of the credential list, so adding or removing a name means changing this number
  // as well.
  EXPECT_EQ(full_config_credential_names().size(), 44u);
}

TEST_F(WorkerSettingsTest, FullConfigWithoutSettingsFile) {
  use_env({{"SHOPIFY_STORE", "shop.myshopify.com"}});
  write_json("printify_templates.json", json::array());
  json cfg = load_full_config();
  // Comparing the whole object shows that no other key is added. The empty Printify list does
  // appear here, since there is no earlier list for it to leave in place.
  EXPECT_EQ(cfg, (json{{"SHOPIFY_STORE", "shop.myshopify.com"}, {"printify_templates", json::array()}}));
}

TEST_F(WorkerSettingsTest, LoadTimeValuesAndFolders) {
  TempDir archive;
  // Covers the clean-up of raw values: numbers are trimmed, the EXIF mode is trimmed and
  // lower-cased, and an empty folder variable falls back to the folder below the base directory.
  use_env({{"POLL_INTERVAL", " 7 "},
           {"EXIF_MODE", " TAGS "},
           {"DRY_RUN", "YES"},
           {"TOVRANE_INCOMING_DIR", ""},
           {"TOVRANE_ARCHIVE_DIR", archive.path().string()},
           {"SHOPIFY_API_VERSION", "2025-10"},
           {"PRINT_PNG_THREADS", " 3 "}});
  const auto& s = load_time_settings();
  EXPECT_EQ(s.poll_interval, 7);
  EXPECT_EQ(s.print_png_threads, 3);
  EXPECT_EQ(s.exif_mode, "tags");
  EXPECT_TRUE(s.dry_run);
  EXPECT_EQ(s.shopify_api_version, "2025-10");
  // The variables for these values are not passed to use_env above, so these are the defaults.
  EXPECT_EQ(s.pending_soft_timeout, 3600);
  EXPECT_EQ(s.pending_hard_timeout, 7200);
  EXPECT_EQ(s.pending_sync_timeout, 300);
  EXPECT_EQ(s.shopify_nav_menu_handle, "main-menu");
  const auto& f = folders();
  EXPECT_EQ(f.base, data_.path());
  EXPECT_EQ(f.incoming, data_.path() / "incoming");
  EXPECT_EQ(f.processing, data_.path() / "processing");
  EXPECT_EQ(f.archive_master, archive.path() / "master");
}

TEST_F(WorkerSettingsTest, MalformedWholeNumberStopsLoading) {
  for (const char* name : {"POLL_INTERVAL", "PENDING_HARD_TIMEOUT", "HTTP_TIMEOUT", "PRINT_PNG_THREADS"}) {
    // Lives for one pass of the loop, so a single name is malformed at a time and the error has to
    // name that one. The text "5s" checks that a leading number is not accepted on its own.
    ScopedEnv bad(std::map<std::string, std::optional<std::string>>{{name, "5s"}});
    try {
      init_worker_settings();
      FAIL() << name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// Letter case is ignored but spaces are not trimmed, so " yes" is false. The word "on" is false as
// well.
TEST_F(WorkerSettingsTest, StrToBool) {
  for (const char* t : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(str_to_bool(t)) << t;
  for (const char* f : {"0", "false", "on", "no", "", " yes"}) EXPECT_FALSE(str_to_bool(f)) << f;
}

// Adds a snapshot directory that the environment points to. The base SetUp is not called, which is
// fine because use_env does all of its work. The member snap_ is constructed before SetUp runs, so
// its path is already usable there.
class SnapshotReloadTest : public WorkerSettingsTest {
 protected:
  void SetUp() override { use_env({{"TOVRANE_TEMPLATES_DIR", snap_.path().string()}, {"ARTIST_NAME", "Bob"}}); }
  TempDir snap_;
};

TEST_F(SnapshotReloadTest, EnvJsonTakesOnlyWorkerNamesAndNeverWritesTheProcessEnvironment) {
  LogCapture log;
  // Four of the eight names are accepted. Values become text on the way in: null turns into an
  // empty string, true into "True" and 2048 into "2048".
  snap_.write("env.json", json{{"ARTIST_NAME", nullptr},
                               {"STORE_NAME", "Shop"},
                               {"THUMBNAIL_ENABLED", true},
                               {"THUMBNAIL_SIZE", 2048},
                               {"LD_PRELOAD", "/tmp/evil.so"},
                               {"HTTPS_PROXY", "http://10.0.0.1:8080"},
                               {"SSL_CERT_FILE", "/tmp/ca.pem"},
                               {"TOVRANE_TEMPLATES_DIR", "/elsewhere"}}
                              .dump());
  hot_reload_user_snapshot();
  // A null blanks the variable instead of removing it: the name is still present, hides Bob from
  // the process environment, and keeps the fallback "x" from being used.
  EXPECT_TRUE(env_has("ARTIST_NAME"));
  EXPECT_EQ(env_value("ARTIST_NAME", "x"), "");
  EXPECT_EQ(env_value("STORE_NAME"), "Shop");
  EXPECT_EQ(env_value("THUMBNAIL_ENABLED"), "True");
  EXPECT_EQ(env_value("THUMBNAIL_SIZE"), "2048");
  // Names that are not worker settings keep the process environment's value (or absence).
  for (const char* name : {"LD_PRELOAD", "HTTPS_PROXY", "SSL_CERT_FILE"}) {
    // The machine running the test may really have a proxy or certificate variable set, so the
    // expectation is whatever the process has, not absence.
    const char* process = std::getenv(name);
    EXPECT_EQ(env_has(name), process != nullptr) << name;
    EXPECT_EQ(env_value(name), process ? process : "") << name;
  }
  // A snapshot cannot redirect the directory it is itself read from.
  EXPECT_EQ(env_value("TOVRANE_TEMPLATES_DIR"), snap_.path().string());
  // The process environment itself is never written.
  EXPECT_STREQ(std::getenv("ARTIST_NAME"), "Bob");
  EXPECT_EQ(std::getenv("STORE_NAME"), nullptr);
  EXPECT_TRUE(
      log.has("info Snapshot reload: env updated (4 key(s): ARTIST_NAME, STORE_NAME, THUMBNAIL_ENABLED, "
              "THUMBNAIL_SIZE)"));
  EXPECT_TRUE(log.has("HTTPS_PROXY, LD_PRELOAD, SSL_CERT_FILE, TOVRANE_TEMPLATES_DIR"));

  // Unchanged file: nothing is read again; the values stay for the next ticks.
  hot_reload_user_snapshot();
  EXPECT_EQ(log.count("Snapshot reload: env updated"), 1u);
  EXPECT_EQ(env_value("STORE_NAME"), "Shop");
}

TEST_F(SnapshotReloadTest, MalformedEnvJsonIsRetriedEveryTickUntilItParses) {
  LogCapture log;
  auto path = snap_.write("env.json", "{\"STORE_NAME\": ");
  // Kept so that the repaired file can be given the very same time. That separates a retry after
  // failure from a reload caused by a newer file.
  auto mtime = fs::last_write_time(path);
  hot_reload_user_snapshot();
  hot_reload_user_snapshot();
  // Two ticks give two messages: a failed parse does not mark the file as seen.
  EXPECT_EQ(log.count("debug Snapshot reload skipped: "), 2u);
  EXPECT_FALSE(env_has("STORE_NAME"));
  snap_.write("env.json", "{\"STORE_NAME\": \"Fixed\"}");
  fs::last_write_time(path, mtime);  // same time as the broken file: still read, as it never parsed
  hot_reload_user_snapshot();
  EXPECT_EQ(env_value("STORE_NAME"), "Fixed");
}

TEST_F(SnapshotReloadTest, TemplatesReloadBetweenTicksAndReadersKeepTheirSet) {
  LogCapture log;
  auto path = snap_.write("templates.json", json::array({{{"name", "A"}, {"gelato_id", "g1"}}}).dump());
  hot_reload_user_snapshot();
  // Holds the first set across the reload below. A reload publishes a new set and leaves this one
  // alone, so a reader that keeps its pointer sees consistent tables.
  auto first = templates();
  EXPECT_EQ(first->names(), (std::vector<std::string>{"A"}));
  hot_reload_user_snapshot();  // unchanged: no reload
  EXPECT_EQ(log.count("Templates reloaded"), 1u);

  snap_.write("templates.json", json::array({{{"name", "B"}, {"gelato_id", "g2"}}}).dump());
  // Two writes in quick succession can carry the same modification time, and the second would then
  // pass for unchanged.
  touch_later(path, 10);
  hot_reload_user_snapshot();
  EXPECT_EQ(templates()->names(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(first->names(), (std::vector<std::string>{"A"}));  // an earlier reader's set is unchanged
  EXPECT_EQ(log.count("Templates reloaded"), 2u);
}

TEST_F(SnapshotReloadTest, EachTickStartsFromTheProcessEnvironment) {
  snap_.write("env.json", json{{"STORE_NAME", "Shop"}}.dump());
  hot_reload_user_snapshot();
  auto before = current_env();
  {
    // Set after the first tick, so it becomes visible with the next one. That tick starts from the
    // process environment again and lays the remembered snapshot values over it, which is why
    // STORE_NAME is still there although env.json was not read again.
    ScopedEnv later(std::map<std::string, std::optional<std::string>>{{"ARTWORK_MEDIUM", "oil"}});
    hot_reload_user_snapshot();
    EXPECT_EQ(env_value("ARTWORK_MEDIUM"), "oil");
    EXPECT_EQ(env_value("STORE_NAME"), "Shop");
  }
  EXPECT_FALSE(before->count("ARTWORK_MEDIUM"));  // a value handed out earlier never changes
}

TEST_F(SnapshotReloadTest, RenewedShopifyTokenReachesTheRunningWorkersClient) {
  ShopifySettings start;
  start.store = "artist.myshopify.com";
  start.access_token = "shpat_first";
  // Stands for the settings the worker started with; the renewed token is later compared with
  // these.
  set_shopify_settings(start);
  hot_reload_user_snapshot();
  EXPECT_FALSE(apply_renewed_shopify_token());  // no token in the snapshot: the start-up one stays
  EXPECT_EQ(shopify_settings().access_token, "shpat_first");

  snap_.write("env.json", json{{"SHOPIFY_ACCESS_TOKEN", "shpat_renewed"}}.dump());
  hot_reload_user_snapshot();
  // Returns true when the token really changed. Just the token is replaced, so the store given at
  // start-up stays, and the same token on the next call gives false.
  EXPECT_TRUE(apply_renewed_shopify_token());
  EXPECT_EQ(shopify_settings().access_token, "shpat_renewed");
  EXPECT_EQ(shopify_settings().store, "artist.myshopify.com");
  EXPECT_FALSE(apply_renewed_shopify_token());  // unchanged on the next tick
  // These settings are process-wide, so they are put back to their defaults before another test
  // runs.
  set_shopify_settings(ShopifySettings{});
}

TEST(WorkerEnvNames, KnownNamesOnly) {
  // Pins the size of the list: a new worker setting needs this number raised too.
  EXPECT_EQ(worker_env_names().size(), 122u);
  EXPECT_TRUE(is_worker_env_name("GELATO_API_KEY"));
  EXPECT_TRUE(is_worker_env_name("ANALYSIS_STATS_EXAMPLE"));
  // These names stay out of a snapshot's reach. DRY_RUN is one of them although the worker reads
  // it at load time, so env.json cannot switch it.
  for (const char* n : {"LD_PRELOAD", "LD_LIBRARY_PATH", "HTTP_PROXY", "https_proxy", "CURL_CA_BUNDLE", "SSL_CERT_FILE",
                        "PATH", "HOME", "TOVRANE_DATA_DIR", "TOVRANE_TEMPLATES_DIR", "DRY_RUN"})
    EXPECT_FALSE(is_worker_env_name(n)) << n;
}

// Single quotes are the default. Text with a single quote and no double quote is wrapped in double
// quotes; text with both keeps single quotes and escapes the inner ones. Newlines and backslashes
// are written as escapes.
TEST(PyRepr, QuotesLikeLogLinesDo) {
  EXPECT_EQ(py_repr("A"), "'A'");
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(py_repr("x\ny\\"), "'x\\ny\\\\'");
}

}  // namespace
}  // namespace tovrane::worker
