// Prints every Shopify GraphQL document of the program as a JSON object {name: text}, for the
// schema check in tests/contract/check_graphql_documents.py.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "shared/shopify_graphql_documents.h"

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& doc : tovrane::shared::shopify_gql::kAllDocuments)
    out[std::string(doc.name)] = std::string(doc.text);
  std::cout << out.dump(2) << "\n";
  return 0;
}
