// The README's shop steps, followed as written: the CSRF token read from the page's
// csrf-token meta tag, the shop opened, and the README's own product body added.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "kit/web_process.h"

namespace tovrane::roles {
namespace {

using testkit::WebProcess;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first ```json block after the line that names the route.
std::string readme_body_after(const std::string& readme, const std::string& route) {
  auto at = readme.find(route);
  if (at == std::string::npos) return "";
  auto open = readme.find("```json", at);
  if (open == std::string::npos) return "";
  open = readme.find('\n', open) + 1;
  auto close = readme.find("```", open);
  return close == std::string::npos ? "" : readme.substr(open, close - open);
}

TEST(ReadmeSteps, TheShopStepsWorkAsWritten) {
  const auto readme = read_file(std::string(TOVRANE_SOURCE_DIR) + "/README.md");
  const auto body = readme_body_after(readme, "`POST /store/<slug>/admin/product`");
  ASSERT_FALSE(body.empty()) << "the README shows no product body";
  auto product = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(product.is_discarded()) << "the README's product body is not JSON:\n" << body;

  WebProcess web(std::map<std::string, std::string>{{"CSRF_TOKEN", ""}});
  ASSERT_TRUE(web.started());
  auto c = web.client();
  // The token and the session it belongs to, as a browser has them.
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
      << "the page carries no csrf-token meta tag";
  const std::string token = m[1];
  httplib::Headers h = {{"X-CSRF-Token", token}};
  if (auto cookie = testkit::set_cookie_header(page, "session"); !cookie.empty())
    h.emplace("Cookie", testkit::cookie_pair(cookie));

  auto open = c->Post("/api/storefront/admin-session", h, R"({"shop_slug": "alpha-shop", "shop_name": "Alpha Shop"})",
                      "application/json");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 200) << open->body;
  if (auto cookie = testkit::set_cookie_header(open, "session"); !cookie.empty()) {
    h.erase("Cookie");
    h.emplace("Cookie", testkit::cookie_pair(cookie));
  }
  auto added = c->Post("/store/alpha-shop/admin/product", h, body, "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200) << added->body;
  auto store = c->Get("/store/alpha-shop/");
  ASSERT_TRUE(store);
  EXPECT_NE(store->body.find(product["title"].get<std::string>()), std::string::npos)
      << "the store page does not show the product the README adds";
}

}  // namespace
}  // namespace tovrane::roles
