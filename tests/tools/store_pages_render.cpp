// Renders the store page templates from a fixture file for the browser test:
//   store_pages_render <fixture.json> <output folder>
// writes <page>.html and <page>.csp (the application's Content-Security-Policy for the
// page's nonce) for every page of the fixture.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "web/security.h"
#include "storefront/storefront_templates.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: store_pages_render <fixture.json> <output folder>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream buf;
  buf << in.rdbuf();
  const auto fixture = nlohmann::json::parse(buf.str(), nullptr, false);
  if (!fixture.is_object() || !fixture.contains("pages")) {
    std::cerr << "fixture is not a page set\n";
    return 1;
  }
  const std::string out_dir = argv[2];
  int n = 0;
  for (const auto& [page, keys] : fixture["pages"].items()) {
    nlohmann::json ctx = tovrane::storefront::build_store_context(fixture.value("store", nlohmann::json::object()));
    for (const auto& [k, v] : keys.items()) ctx[k] = v;
    const std::string nonce = "n" + std::to_string(++n) + "Xq7Tz2";
    std::ofstream(out_dir + "/" + page + ".html") << tovrane::storefront::render_store_page(page, ctx, nonce);
    std::ofstream(out_dir + "/" + page + ".csp") << tovrane::web::content_security_policy(nonce);
  }
  return 0;
}
