// The voice trainer's routes through the real router on a local port, against fakes of
// Anthropic, OpenAI, Reddit and an artist's website.
#include "worker/copy/voice_trainer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <fstream>

#include "kit/ops_test_support.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "fakes/fake_llm.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/http_pinned.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"
#include "worker/worker_test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovrane;
using testkit::Recorded;
using testkit::Reply;

namespace {

// The fake LLM settings are laid over the cleared worker environment, so where both name a
// variable the test setting wins.
std::map<std::string, std::optional<std::string>> trainer_llm_env() {
  auto env = testkit::cleared_worker_env();
  for (const auto& [k, v] : testkit::llm_test_settings()) env[k] = v;
  return env;
}

// Test hosts resolve to a public address (the redirect carries the traffic); the others to
// the address the test names.
std::map<std::string, std::vector<std::string>> g_dns;

// Writes a zip whose one entry is word/document.xml and returns its path as a string, so the call
// can be nested inside read_text_file.
std::string make_docx(const fs::path& path, const std::string& document_xml) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The last argument of zip_source_buffer is 0, so libzip does not take ownership of the bytes,
  // and it reads them only when zip_close writes the archive. The buffer must therefore outlive
  // zip_close and is deleted after it.
  auto* copy = new std::string(document_xml);
  zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
  zip_file_add(z, "word/document.xml", src, ZIP_FL_OVERWRITE);
  zip_close(z);
  delete copy;
  return path.string();
}

// Each string becomes one paragraph with a single run. The text goes in unescaped, so callers must
// pass strings without & or <.
std::string paragraphs_xml(const std::vector<std::string>& paragraphs) {
  std::string xml = R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

// A one-page PDF showing the text.
std::string make_pdf(const std::string& text) {
  // The text sits inside a PDF literal string, so it must hold no backslash or unbalanced
  // parenthesis. The stream is built first because object 4 has to state its exact byte length.
  std::string stream = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  // The position in this list fixes the object number: entry 0 is written as "1 0 obj", entry 1 as
  // "2 0 obj". The "n 0 R" references in the strings depend on that order, so inserting or moving
  // an entry means renumbering them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's first byte.
    // The header is 9 bytes long, which makes the first offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The table has one entry more than there are objects, because object 0 is the head of the free
  // list. Five objects give "0 6" here and /Size 6 in the trailer.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes, including the space before the newline. Offset 9
    // becomes "0000000009 00000 n " plus the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class VoiceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    web::set_credential_store(web::make_memory_credential_store(false));
    web::reset_rate_limits();
    shared::llm().reset();
    g_dns = {{"artist.example", {"93.184.216.34"}}, {"www.reddit.com", {"151.101.1.140"}}};
    // The lambda looks g_dns up on each call rather than copying it, so a test can add hosts after
    // SetUp has run. A host that is not in the map yields an empty list, which the website route
    // reports as an unresolvable hostname.
    shared::http::set_address_resolver([](const std::string& host) {
      auto it = g_dns.find(host);
      return it == g_dns.end() ? std::vector<std::string>{} : it->second;
    });
    server_ = std::make_unique<testkit::RouterServer>([](web::Router& r) { worker::register_voice_routes(r); });
    browser_ = std::make_unique<testkit::Browser>(*server_);
    anthropic_ = testkit::FakeLlmVendor::anthropic("ka");
    // The key matches the "ka" given to the fake vendor above. The "cute" entry is the existing
    // value that the save-rules test expects new words to be appended to.
    data_.write("tovrane_config.json", json({{"ANTHROPIC_API_KEY", "ka"}, {"copy_never_use", "cute"}}).dump());
  }
  void TearDown() override {
    // The browser was built on the server, so it goes first. The resolver, redirects, LLM state,
    // credential store and rate limits are process-wide and would otherwise leak into the next
    // test.
    browser_.reset();
    server_.reset();
    shared::http::set_address_resolver(nullptr);
    shared::http::clear_redirects();
    shared::llm().wait_for_alerts();
    shared::llm().reset();
    web::set_credential_store(nullptr);
    web::reset_rate_limits();
  }

  // Each call starts with a fresh per-client count: the limits have their own test.
  std::pair<int, json> post(const std::string& path, const json& body) {
    web::reset_rate_limits();
    auto r = browser_->post(path, body.dump(), testkit::csrf_headers());
    // Status 0 stands for no HTTP response at all. A body that is not JSON gives a discarded value
    // instead of an exception from the parse.
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    web::reset_rate_limits();
    auto r = browser_->post_form(path, items, testkit::csrf_headers());
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Reads the file again on each call, so assertions see what is on disk now and not a value
  // cached before the request.
  json settings() const { return json::parse(data_.read("tovrane_config.json")); }

  // Members are built in this order and destroyed in reverse, so the environment is in place
  // before the data directory, server and fake vendor exist and is restored after they are gone.
  testkit::ScopedEnv env_{trainer_llm_env()};
  testkit::TempDataDir data_;
  std::unique_ptr<testkit::RouterServer> server_;
  std::unique_ptr<testkit::Browser> browser_;
  std::unique_ptr<testkit::FakeLlmVendor> anthropic_;
};

// An array is joined with a separator that depends on the key: ", " for copy_never_use, a newline
// for copy_voice_rules and a blank line for copy_examples. A plain string is appended after a
// newline even for copy_never_use, giving "cute\nwhimsical". An existing value that is not a
// string, such as 5, is replaced, and new text is trimmed. The last case leaves the config alone:
// an unknown key, a number and a blank string are all ignored, and none is reported as updated.
TEST(AppendRules, JoinsEachKeyItsOwnWay) {
  struct Case {
    json before, rules, after;
    std::vector<std::string> updated;
  };
  const std::vector<Case> cases = {
      {{{"copy_never_use", "cute"}},
       {{"copy_never_use", {"whimsical", "stunning"}}},
       {{"copy_never_use", "cute, whimsical, stunning"}},
       {"copy_never_use"}},
      {json::object(),
       {{"copy_voice_rules", {"Short sentences.", "No exclamation marks."}}},
       {{"copy_voice_rules", "Short sentences.\nNo exclamation marks."}},
       {"copy_voice_rules"}},
      {{{"copy_examples", "First."}},
       {{"copy_examples", {"Second."}}},
       {{"copy_examples", "First.\n\nSecond."}},
       {"copy_examples"}},
      {{{"copy_never_use", "cute"}}, {{"copy_never_use", "whimsical"}}, {{"copy_never_use", "cute\nwhimsical"}},
       {"copy_never_use"}},
      {{{"copy_content_rules", 5}}, {{"copy_content_rules", "  Name the paper.  "}},
       {{"copy_content_rules", "Name the paper."}}, {"copy_content_rules"}},
      {{{"x", 1}}, {{"brand_voice", {"no"}}, {"copy_voice_rules", 3}, {"copy_never_mention", "  "}}, {{"x", 1}}, {}},
  };
  for (const auto& c : cases) {
    // append_rules edits the config it is given, so each case works on its own copy.
    json cfg = c.before;
    auto updated = worker::append_rules(cfg, c.rules);
    EXPECT_EQ(updated, c.updated) << c.rules;
    for (const auto& [k, v] : c.after.items()) EXPECT_EQ(cfg[k], v) << c.rules;
  }
}

TEST_F(VoiceRoutes, SaveRulesAppendsAndUnknownKeysLeaveTheFileUntouched) {
  auto [status, reply] = post("/api/voice/save-rules", {{"rules", {{"copy_never_use", {"whimsical", "stunning"}}}}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["updated"], json({"copy_never_use"}));
  EXPECT_EQ(settings()["copy_never_use"], "cute, whimsical, stunning");
  EXPECT_EQ(settings()["ANTHROPIC_API_KEY"], "ka");
  // The page gets the saved text back for its field, so its next save keeps it.
  EXPECT_EQ(reply["values"], json({{"copy_never_use", "cute, whimsical, stunning"}}));

  // Both the bytes and the modification time are kept. Rewriting the file with identical content
  // would pass the byte comparison, and only the time would show that a write took place.
  auto before = data_.read("tovrane_config.json");
  auto mtime = fs::last_write_time(data_.path() / "tovrane_config.json");
  // Neither key is a rule key, so the request succeeds with an empty updated list. SHOPIFY_STORE
  // shows that this route can't be used to change other settings. An empty rules object, by
  // contrast, is refused with 400 below.
  auto [s2, r2] = post("/api/voice/save-rules", {{"rules", {{"brand_voice", {"x"}}, {"SHOPIFY_STORE", "evil"}}}});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(r2["updated"], json::array());
  EXPECT_EQ(data_.read("tovrane_config.json"), before);
  EXPECT_EQ(fs::last_write_time(data_.path() / "tovrane_config.json"), mtime);

  auto [s3, r3] = post("/api/voice/save-rules", {{"rules", json::object()}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(r3["error"], "No rules provided");
}

TEST_F(VoiceRoutes, Refusals) {
  struct Case {
    std::string path;
    json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/voice/refine", {{"feedback", "   "}}, 400, "No feedback provided"},
      {"/api/voice/refine", {{"feedback", std::string(2001, 'a')}}, 400, "Feedback exceeds 2000 character limit"},
      {"/api/voice/extract-rules", {{"history", json::array()}}, 400, "No conversation history provided"},
      {"/api/voice/reddit-analyze", {{"username", ""}}, 400, "Reddit username is required"},
      {"/api/voice/reddit-analyze", {{"username", std::string(21, 'a')}}, 400,
       "Invalid Reddit username (alphanumeric, underscores, hyphens only; max 20 chars)"},
      {"/api/voice/reddit-analyze", {{"username", "ana.art"}}, 400,
       "Invalid Reddit username (alphanumeric, underscores, hyphens only; max 20 chars)"},
      {"/api/voice/website-analyze", {{"url", " "}}, 400, "Website URL is required"},
      {"/api/voice/website-analyze", {{"url", "ftp://artist.example"}}, 400, "Only HTTP/HTTPS URLs are allowed"},
      {"/api/voice/website-analyze", {{"url", "https://"}}, 400, "Invalid URL"},
      {"/api/voice/website-analyze", {{"url", "https://shop.onlyfans.com/me"}}, 400,
       "Tovrane is for art portfolios. Please use your portfolio, About, or artist statement URL."},
      {"/api/voice/website-analyze", {{"url", "nowhere.example"}}, 400, "Could not resolve hostname: nowhere.example"},
      {"/api/wizard/generate-copy-rules", json::object(), 400,
       "Please describe your artwork type or provide a website URL"},
      {"/api/wizard/generate-analysis-rules", {{"artwork_medium", "oil"}}, 400,
       "Please fill in your artwork type in Step 5 first"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = post(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply["error"], c.error) << c.path << " " << c.body;
  }
  // All of these refusals must come before any model call, so a bad request costs nothing.
  EXPECT_EQ(anthropic_->call_count(), 0u);

  // With the key gone from the config, the same small body goes to five routes. It has no history,
  // username or url, yet the answer is still the missing key, so the key check has to run before
  // those inputs are validated.
  data_.write("tovrane_config.json", "{}");
  for (const char* path : {"/api/voice/refine", "/api/voice/extract-rules", "/api/voice/reddit-analyze",
                           "/api/voice/website-analyze", "/api/wizard/generate-copy-rules"}) {
    auto [status, reply] = post(path, {{"feedback", "x"}});
    EXPECT_EQ(status, 400) << path;
    EXPECT_EQ(reply["error"], "No Anthropic API key configured") << path;
  }
  auto [s, r] = post_form("/api/voice/document-analyze", {{"files", "text", "a.txt", "text/plain"}});
  EXPECT_EQ(s, 400);
  EXPECT_EQ(r["error"], "No Anthropic API key configured");
}

TEST_F(VoiceRoutes, RefineNormalisesTagsAndFallsBackOnUnparseableReplies) {
  // The two replies are used in order, one for each refine call. The first gives tags as one
  // string with stray spaces and an empty item: "a, b ,, c" has to come back as the array a, b, c.
  anthropic_->script({anthropic_->text_reply(R"({"title": "Blue <Ring>", "description": "d", "tags": "a, b ,, c"})"),
                      anthropic_->text_reply("not json at all")});
  // 2000 characters is exactly the limit and must be accepted; the refusal cases cover 2001. The
  // current tags are an array here and must appear in the prompt joined as "x, y".
  json body = {{"analysis", {{"style", "abstract"}}},
               {"current_copy", {{"description", "old"}, {"tags", {"x", "y"}}}},
               {"feedback", std::string(2000, 'f')}};
  auto [s1, r1] = post("/api/voice/refine", body);
  ASSERT_EQ(s1, 200) << r1;
  EXPECT_EQ(r1["copy"]["tags"], json({"a", "b", "c"}));
  EXPECT_EQ(r1["copy"]["title"], "Blue <Ring>");
  std::string prompt = anthropic_->calls()[0].json()["messages"][0]["content"].dump();
  EXPECT_NE(prompt.find("x, y"), std::string::npos);

  auto [s2, r2] = post("/api/voice/refine", body);
  ASSERT_EQ(s2, 200);
  // When the reply can't be parsed, the route still answers 200 with empty copy fields and an
  // empty tags array, so the caller gets the usual shape. There is no title key in this fallback.
  EXPECT_EQ(r2["copy"], json({{"description", ""}, {"seo_title", ""}, {"seo_description", ""}, {"alt_text", ""},
                              {"tags", json::array()}}));

  anthropic_->script({anthropic_->error_reply(500, "overloaded")});
  auto [s3, r3] = post("/api/voice/extract-rules", {{"history", {{{"feedback", "shorter"}}}}, {"final_copy", {}}});
  EXPECT_EQ(s3, 500);
  EXPECT_EQ(r3["ok"], false);
}

TEST_F(VoiceRoutes, RedditPagesUntilNoCursorAndKeepsOnlySubstantialComments) {
  testkit::FakeVendor reddit;
  reddit.redirect("www.reddit.com");
  // Builds one page of a Reddit listing. A string in "after" is the cursor for the next page, and
  // null ends the paging.
  auto listing = [](std::vector<std::string> bodies, json after) {
    json children = json::array();
    for (auto& b : bodies) children.push_back({{"data", {{"body", b}}}});
    return Reply::json({{"data", {{"children", children}, {"after", after}}}});
  };
  reddit.on("GET", "/user/ana_art/comments.json",
            std::vector<Reply>{listing({"I paint the same pond every morning in fog.", "lol"}, "t1_next"),
                               listing({"Watercolour forgives nothing, which is why I love it."}, nullptr)});
  anthropic_->answer(R"({"copy_voice_rules": ["Quiet, first person."]})");
  auto [status, reply] = post("/api/voice/reddit-analyze", {{"username", " ana_art "}});
  ASSERT_EQ(status, 200) << reply;
  // Of the three comments over two pages, "lol" is below the 20-character minimum, which leaves
  // one from each page. The username was sent with spaces around it and comes back trimmed.
  EXPECT_EQ(reply["comment_count"], 2);
  EXPECT_EQ(reply["username"], "ana_art");
  EXPECT_EQ(reply["rules"]["copy_voice_rules"][0], "Quiet, first person.");
  auto reqs = reddit.requests("GET", "/user/ana_art/comments.json");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].params.at("sort"), "top");
  // The first request must carry no cursor, and the second must pass on the one that page one
  // returned. A count of exactly two requests shows that paging stopped at the null cursor.
  EXPECT_EQ(reqs[0].params.count("after"), 0u);
  EXPECT_EQ(reqs[1].params.at("after"), "t1_next");
  EXPECT_NE(reqs[0].header("user-agent").find("Voice Analysis; contact "), std::string::npos);
  std::string prompt = anthropic_->calls()[0].body;
  EXPECT_EQ(prompt.find("lol"), std::string::npos);

  reddit.on("GET", "/user/ghost/comments.json", Reply::status_only(404));
  auto [s404, r404] = post("/api/voice/reddit-analyze", {{"username", "ghost"}});
  EXPECT_EQ(s404, 404);
  EXPECT_EQ(r404["error"], "Reddit user 'ghost' not found");
  // The user exists, but "short" has 5 characters, so nothing is left after filtering. That is a
  // 400 with its own message, unlike the 404 for an unknown user.
  reddit.on("GET", "/user/quiet/comments.json", listing({"short"}, nullptr));
  auto [s0, r0] = post("/api/voice/reddit-analyze", {{"username", "quiet"}});
  EXPECT_EQ(s0, 400);
  EXPECT_EQ(r0["error"], "No substantial comments found for u/quiet (comments must be 20+ characters)");
}

TEST_F(VoiceRoutes, ExportReadsTheBodyColumnWhateverItsHeaderCase) {
  anthropic_->answer(R"({"copy_content_rules": ["Talks about paper."]})");
  // The header " Body " must match despite its spaces and capital. Row 1 has commas inside quotes,
  // and row 5 has doubled quotes and a line break inside a quoted field, so splitting on commas or
  // lines would break both. Rows 2 and 3 are removal markers in different case and row 4 is too
  // short, which leaves a count of 2.
  std::string csv =
      "id, Body ,subreddit\r\n1,\"I stretch my own paper, always, before a wash.\",art\r\n2,[deleted],art\r\n"
      "3,[Removed],art\r\n4,tiny,art\r\n5,\"A quoted \"\"word\"\" and a\nsecond line here.\",art\r\n";
  auto [status, reply] = post_form("/api/voice/reddit-export-analyze", {{"file", csv, "Comments.CSV", "text/csv"}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["comment_count"], 2);

  // The same bytes under a .txt name are refused, so the file name decides. The upload above shows
  // that the extension check ignores case.
  auto [s1, r1] = post_form("/api/voice/reddit-export-analyze", {{"file", csv, "comments.txt", "text/plain"}});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1["error"], "File must be a .csv file (comments.csv from Reddit GDPR export)");
  auto [s2, r2] = post_form("/api/voice/reddit-export-analyze", {{"file", "id,text\n1,hello there my friends all\n",
                                                                   "comments.csv", "text/csv"}});
  EXPECT_EQ(s2, 400);
  EXPECT_NE(r2["error"].get<std::string>().find("No usable comments found in the CSV."), std::string::npos);
  auto [s3, r3] = post_form("/api/voice/reddit-export-analyze", {{"other", "x", "", ""}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(r3["error"], "No file uploaded");
}

TEST_F(VoiceRoutes, WebsiteGuardRefusesInternalHostsAndSkipsRedirectsIntoThem) {
  testkit::FakeVendor site;
  site.redirect("artist.example");
  const std::string page =
      "<html><head><title>skip me</title><style>p{}</style></head><body><nav>Menu Home</nav><p>I paint tidal "
      "flats at dawn with a palette of three pigments and patience.</p><script>var x = 1;</script></body></html>";
  site.on("GET", "/", Reply::text(page, 200, "text/html; charset=utf-8"));
  Reply to_internal = Reply::status_only(302);
  to_internal.headers["Location"] = "http://intranet.example/about";
  site.on("GET", "/about", to_internal);
  site.on("GET", "/bio", Reply::text(page, 200, "text/plain"));
  g_dns["intranet.example"] = {"10.0.0.7"};
  // One public address and one loopback address, the latter written as an IPv4-mapped IPv6
  // address. A single internal address among the results is enough to refuse the host, because the
  // connection could go to any of them.
  g_dns["mixed.example"] = {"93.184.216.34", "::ffff:127.0.0.1"};
  g_dns["local.example"] = {"127.0.0.1"};
  anthropic_->answer(R"({"copy_voice_rules": ["Patient, observational."]})");

  auto [status, reply] = post("/api/voice/website-analyze", {{"url", "artist.example"}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["url"], "https://artist.example");
  EXPECT_EQ(reply["pages_analyzed"], 1);
  std::string prompt = anthropic_->calls()[0].body;
  EXPECT_NE(prompt.find("tidal flats"), std::string::npos);
  EXPECT_EQ(prompt.find("Menu Home"), std::string::npos);
  EXPECT_EQ(prompt.find("var x"), std::string::npos);
  EXPECT_EQ(site.count("GET", "/about"), 1u);  // redirect not followed into the internal host

  for (const char* url : {"http://local.example", "http://mixed.example/"}) {
    auto [s, r] = post("/api/voice/website-analyze", {{"url", url}});
    EXPECT_EQ(s, 400) << url;
    EXPECT_EQ(r["error"], "URLs pointing to internal/private networks are not allowed") << url;
  }
  // Calls the check directly. Both hosts go through the same g_dns resolver as the routes, so the
  // differing answers come from the addresses alone.
  EXPECT_FALSE(worker::_is_safe_url("http://intranet.example/"));
  EXPECT_TRUE(worker::_is_safe_url("https://artist.example/"));

}

TEST(PinnedGet, ConnectsToTheCheckedAddressWithoutResolvingTheHost) {
  testkit::FakeVendor server;
  server.on("GET", "/x", Reply::text(std::string(4096, 'b'), 200, "text/html"));
  // Names under .invalid are reserved and never resolve, so a 200 is possible only if the client
  // connects to connect_address. The port still comes from the URL.
  std::string url = "http://pinned-host.invalid:" + std::to_string(server.port()) + "/x";
  shared::http::Options o;
  o.max_retries = 0;
  o.timeout = 5;
  shared::http::PinnedOptions pin;
  pin.connect_address = "127.0.0.1";
  auto r = shared::http::get_pinned(url, o, pin);
  EXPECT_EQ(r.status, 200) << r.error;
  // The same 4096-byte page now exceeds the cap. The result is status 0, a failed request, and not
  // a 200 with a shortened body.
  pin.max_body_bytes = 1000;
  auto capped = shared::http::get_pinned(url, o, pin);
  EXPECT_EQ(capped.status, 0);
}

TEST_F(VoiceRoutes, DocumentsReadTxtDocxPdfAndImagesAndRefuseBombs) {
  testkit::TempDir dir;
  std::string docx = shared::read_text_file(make_docx(dir / "bio.docx", paragraphs_xml({"Born by the sea.", " ", "I work in oils."}))).value();
  std::string pdf = make_pdf("Statement about light");
  // One handler serves both kinds of call. A request whose first content block is an image gets
  // the transcription, and any other gets the rules, so the image's text can be followed into the
  // later prompt.
  anthropic_->vendor().on("POST", "/v1/messages", [&](const Recorded& rec) {
    auto content = rec.json()["messages"][0]["content"];
    bool images = content.is_array() && content[0].value("type", "") == "image";
    return anthropic_->text_reply(images ? "SIGNED IN THE CORNER" : R"({"copy_voice_rules": ["Plain."]})");
  });
  auto [status, reply] = post_form("/api/voice/document-analyze",
                                   {{"files", "I write short notes about tides and ink.", "notes.txt", "text/plain"},
                                    {"files", docx, "Bio.DOCX", "application/octet-stream"},
                                    {"files", pdf, "statement.pdf", "application/pdf"},
                                    {"files", "\x89PNG fake", "sign.png", "image/png"}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["file_count"], 4);
  // The last call is the one that asks for rules, so its prompt must hold text from all four
  // files. The body is raw JSON, so the line break between the docx paragraphs shows up as a
  // backslash and an n. The blank paragraph between them has been dropped.
  std::string prompt = anthropic_->calls().back().body;
  for (const char* want : {"tides and ink", "Born by the sea.\\nI work in oils.", "Statement about light",
                           "SIGNED IN THE CORNER"})
    EXPECT_NE(prompt.find(want), std::string::npos) << want;
  // The image is read in the first call, before the rules prompt can be put together.
  auto image_call = anthropic_->calls()[0].json();
  EXPECT_EQ(image_call["model"], "claude-opus-4-20250514");
  EXPECT_EQ(image_call["messages"][0]["content"][0]["source"]["media_type"], "image/png");

  httplib::MultipartFormDataItems eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"files", "text", "f" + std::to_string(i) + ".txt", "text/plain"});
  auto [s11, r11] = post_form("/api/voice/document-analyze", eleven);
  EXPECT_EQ(s11, 400);
  EXPECT_EQ(r11["error"], "Maximum 10 files allowed");

  // One unsupported file rejects the whole upload even though a.txt is fine. The message gives the
  // name in lower case.
  auto [sx, rx] = post_form("/api/voice/document-analyze", {{"files", "text", "a.txt", "text/plain"},
                                                            {"files", "x", "Notes.RTF", "text/rtf"}});
  EXPECT_EQ(sx, 400);
  EXPECT_EQ(rx["error"], "Unsupported file type: notes.rtf");

  // A small file that unpacks to more than the cap.
  std::string bomb = shared::read_text_file(make_docx(dir / "bomb.docx", paragraphs_xml({std::string(60 << 20, 'a')}))).value();
  // The document text is 60 << 20, or 62,914,560, bytes of one letter, yet the zip must stay under
  // 1,048,576. This makes sure that the refusal below is caused by the unpacked size and not by
  // the size of the upload.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto [sb, rb] = post_form("/api/voice/document-analyze", {{"files", bomb, "bomb.docx", "application/octet-stream"}});
  EXPECT_EQ(sb, 500);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(rb["error"].get<std::string>().rfind("Failed to read bomb.docx: ", 0), 0u) << rb;

  auto [sn, rn] = post_form("/api/voice/document-analyze", {{"files", "   \n", "blank.txt", "text/plain"}});
  EXPECT_EQ(sn, 400);
  EXPECT_EQ(rn["error"], "No text could be extracted from the uploaded files");
}

TEST_F(VoiceRoutes, PreviewRefusesBadArchiveNamesAndHidesTempPaths) {
  // "sub" is created as a directory so that it exists but is not a file. The names in the loop
  // contain a slash or are dot entries and are refused as invalid with 400; "sub" is a well-formed
  // name and gets 404 instead.
  fs::create_directories(data_.path() / "archive" / "master" / "sub");
  for (const char* name : {"../tovrane_config.json", "sub/x.png", ".", ".."}) {
    auto [s, r] = post_form("/api/voice/analyze", {{"archive_filename", name, "", ""}});
    EXPECT_EQ(s, 400) << name;
    EXPECT_EQ(r["error"], "Invalid filename") << name;
  }
  auto [s1, r1] = post_form("/api/voice/analyze", {{"archive_filename", "sub", "", ""}});
  EXPECT_EQ(s1, 404);
  EXPECT_EQ(r1["error"], "Archive file not found");
  auto [s2, r2] = post_form("/api/voice/analyze", {{"other", "x", "", ""}});
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(r2["error"], "No image provided");
  // An unreadable upload fails in the engine; the reply names no temporary path.
  auto [s3, r3] = post_form("/api/voice/analyze", {{"image", "not an image", "x.exe", "application/octet-stream"}});
  EXPECT_EQ(s3, 500);
  EXPECT_EQ(r3["error"].get<std::string>().find("/tmp"), std::string::npos) << r3;

  // The replacement covers everything from /tmp up to the next space, so the colon after the file
  // name goes too. Paths elsewhere, such as /usr/lib/x, are kept.
  EXPECT_EQ(worker::hide_temp_paths("cannot open /tmp/tovrane-voice-1/upload-0.png: bad"),
            "cannot open [temp file] bad");
  EXPECT_EQ(worker::hide_temp_paths("see /usr/lib/x"), "see /usr/lib/x");
}

TEST_F(VoiceRoutes, PreviewIsLimitedToFivePerMinuteSharedAcrossTheVoiceRoutes) {
  // The requests below go through browser_ directly because the post helpers reset the count
  // before each call, and the limit would then never be reached.
  web::reset_rate_limits();
  for (int i = 0; i < 3; ++i) {
    auto r = browser_->post("/api/voice/refine", json({{"feedback", " "}}).dump(), testkit::csrf_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  // Three refine calls and two previews make five, so the next preview is the sixth request and
  // gets 429. It is only the third preview, which shows that the count is shared between routes.
  // The earlier requests were all refused with 400 and still counted.
  for (int i = 0; i < 2; ++i) {
    auto r = browser_->post_form("/api/voice/analyze", {{"other", "x", "", ""}}, testkit::csrf_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  auto limited = browser_->post_form("/api/voice/analyze", {{"other", "x", "", ""}}, testkit::csrf_headers());
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(limited->body)["error"], "Rate limit exceeded. Try again in a minute.");
}

TEST(HtmlText, SkipsHeadScriptsAndSvg) {
  worker::_HTMLTextExtractor x;
  // The title, svg, noscript and script text must all vanish. The heading and the paragraph come
  // out trimmed on separate lines, with &amp; decoded to &.
  EXPECT_EQ(x.text("<html><head><title>T</title></head><body><h1> Hello </h1><svg><text>no</text></svg>"
                   "<p>World &amp; sea</p><noscript>n</noscript><script>s()</script></body></html>"),
            "Hello\nWorld & sea");
}

}  // namespace
