#pragma once
// The control-panel document: one template holding every page, compiled once and
// rendered per request, its page routes, the panel icon and the static files.
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::web {
class Request;
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

inline constexpr const char* kPanelVersion = "1.0.0";

// Masking filter for stored secrets: "" stays "", up to 8 characters "****", longer
// "..." and the last four characters. When those four characters would not be
// recognised as a mask (a character outside letters, digits and + / = _ -), the result
// is "****", so a mask sent back can never be mistaken for a new secret.
std::string _mask_secret(const std::string& value);
// True for "****" and "..." followed by 1 to 8 of letters, digits and + / = _ -.
bool is_masked_secret(const std::string& value);

// The browser storage namespace: the first 12 hex digits of SHA-256 of the account key,
// else of the session's e-mail; "" when there is neither.
std::string _compute_user_ns(const std::string& account_key, const std::string& user_email);

// JSON for script text: <, >, &, ' and U+2028/U+2029 written as \u escapes, so no
// stored text can end the script element or break the script.
std::string script_json(const nlohmann::json& value);

// The panel icon (SVG, 32 x 32).
const std::string& favicon_svg();

// What one render needs, gathered from the request (or given by a test).
struct RenderRequest {
  std::string page = "dashboard";
  bool fresh = false;                                  // query fresh=1
  nlohmann::json cfg = nlohmann::json::object();       // the request's settings (UserConfig)
  bool has_account = false;                            // the request has an account key
  nlohmann::json templates = nlohmann::json::array();  // the Gelato template list
  bool worker_running = false;
  std::string csrf_token;
  std::string nonce;
  std::string user_email;
  std::string user_ns;
};

// The template's variables for a render (page choice, flags, masked settings, boot data).
nlohmann::json render_context(const RenderRequest& in);
// Renders the compiled document with a context from render_context.
std::string render_document(const nlohmann::json& context);
// Compiles the document template (once; later calls do nothing). Throws when the
// template or one of its partials is missing or invalid.
void compile_ui_template();

// render(page) of the current request.
std::string render(web::Request& req, const std::string& page = "dashboard");

// GET /, /setup, /products, /log, /favicon.ico, the touch icons and /static/<path>.
void register_ui_routes(web::Router& router);

}  // namespace tovrane::panel
