#pragma once
// Gelato print provider.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane::providers::gelato {

struct GelatoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Creates one store product from a Gelato template with the image in every variant's
// image placeholder; returns the new product id ("?" when the reply names none, "dry-run"
// in a dry run). Throws GelatoError "Gelato <status>: <reply text>" on a failed reply.
std::string create_product(const std::string& api_key, const std::string& store_id, const std::string& title,
                           const std::string& image_url, const std::string& body_html,
                           const std::vector<std::string>& tags, const std::string& seo_title,
                           const std::string& seo_description, const std::string& alt_text,
                           const std::string& template_name, const std::string& template_id,
                           const std::string& template_type, bool dry_run);

}  // namespace tovrane::providers::gelato
