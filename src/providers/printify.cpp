/*
 * Turns a drop's artwork into published products in one Printify shop. The drop entry point reads
 * token, shop and templates from the settings, can first look for products already in the shop,
 * uploads the artwork once, then per enabled template optionally uploads a composite on a coloured
 * background, creates the product and publishes it. Creates and uploads carry a look-up that is
 * consulted before a request is repeated, so a lost reply need not lead to a duplicate. Requests
 * go through _http and the shared module(), and a failing template is reported without stopping
 * the others.
 */
#include "providers/printify.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vips/vips8>

#include "shared/clock.h"
#include "shared/vips_start.h"
#include "web/ops_text.h"

namespace tovrane::providers::printify {

namespace http = shared::http;
namespace fs = std::filesystem;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid and the callers here share one logger and one base address setting.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "printify", .display = "Printify", .base_env = "PRINTIFY_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

http::Headers _headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// The standard headers are laid down first and the caller's are written over them, so a caller can
// replace Content-Type or even Authorization for one request. The policy is passed on untouched;
// without one, no look-up is attached to the request.
http::Response _http(const std::string& method, const std::string& path, const std::string& token, http::Options opts,
                     const CallPolicy& policy) {
  auto headers = _headers(token);
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

json test_connection(const std::string& token) {
  // The first callback makes the request and the second adds the shop count to the result. A reply
  // that is not a list counts as 0 shops instead of raising an error.
  return module().test_connection(
      [&] { return _http("GET", "/shops.json", token); },
      [](const json& reply, json& result) { result["shops"] = reply.is_array() ? reply.size() : 0; });
}

// Entries that are not objects are skipped, and a reply that is not a list gives an empty vector,
// so an empty result does not prove that the account has no shops. A missing id or title comes
// back as JSON null.
std::vector<json> get_shops(const std::string& token) {
  auto resp = _http("GET", "/shops.json", token);
  raise_for_status(resp);
  auto reply = resp.json();
  std::vector<json> out;
  if (!reply.is_array()) return out;
  for (const auto& s : reply) {
    if (!s.is_object()) continue;
    out.push_back({{"id", s.value("id", json())},
                   {"title", s.value("title", json())},
                   {"sales_channel", field_text(s, "sales_channel")}});
  }
  return out;
}

namespace {

// Picks a name only and creates no file. The generator is shared by all callers and changes state
// on each draw, hence the lock. The 64 random bits become 16 hex digits, which keeps drops running
// at the same time from writing over each other's files.
fs::path temp_path(const std::string& suffix) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fs::temp_directory_path() / fmt::format("tovrane_printify_{:016x}{}", rng(), suffix);
}

// Removes a temporary file; errors are ignored.
struct TempFile {
  fs::path path;
  // The error_code form of remove does not report a failure by throwing, which matters because
  // this also runs while an exception is unwinding. A file that was never written is no problem
  // either.
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps the image bytes unchanged on platforms that translate line endings.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double megabytes(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The image in 8-bit sRGB (alpha kept when present).
vips::VImage to_srgb8(vips::VImage img) {
  // An image already tagged sRGB with 8-bit samples passes through untouched. A 16-bit or CMYK
  // image, for example, is converted here, and the cast below covers a result whose samples are
  // still not 8-bit.
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// A JPEG of the whole artwork, its long side at most kFallbackLongSide (never enlarged, never
// cropped), transparent parts on white.
void write_fallback_jpeg(const fs::path& src, const fs::path& out) {
  // libvips has to be initialised before its first operation.
  shared::start_vips();
  // Width and height form a square box, so the long side meets the limit whichever way the artwork
  // is turned. VIPS_SIZE_DOWN leaves an image that already fits at its own size.
  auto img =
      vips::VImage::thumbnail(src.string().c_str(), kFallbackLongSide,
                              vips::VImage::option()->set("height", kFallbackLongSide)->set("size", VIPS_SIZE_DOWN));
  img = to_srgb8(img);
  // Flattening has to come before the cut to three bands: dropping the alpha band without blending
  // would expose whatever colour lies stored under the transparent pixels.
  if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  img.jpegsave(out.string().c_str(), vips::VImage::option()->set("Q", 92));
}

// When Printify took an upload ("upload_time", "YYYY-MM-DD HH:MM:SS" in UTC), in epoch seconds;
// nullopt when the upload does not say.
std::optional<double> upload_time_of(const json& upload) {
  // The pattern needs all seven conversions: six numbers and the single character between date and
  // time, which may be a space or a T. Text after the seconds is ignored, and an empty or shorter
  // text gives nullopt.
  const std::string text = field_text(upload, "upload_time");
  std::tm tm{};
  char sep = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
      (sep != ' ' && sep != 'T'))
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so March is stored as 2. timegm reads the
  // fields as UTC; mktime would shift the result by the server's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm));
}

// How far Printify's clock may be behind ours when it stamps an upload.
constexpr double kUploadClockSkew = 120;

// The account's upload named exactly `file_name` that Printify took no earlier than `sent_at`
// (epoch seconds, less the clock skew), as an upload reply would carry it; nullopt when there is
// none; throws when the uploads cannot be read. An upload of that name from before (an earlier
// artwork exported under the same file name) is never taken for it, nor one that does not say
// when it was taken: a print file uploaded twice costs nothing, a product made from another
// artwork does.
std::optional<http::Response> find_upload(const std::string& token, const std::string& file_name, double sent_at) {
  constexpr int kPageSize = 100;
  constexpr int kPages = 3;
  // Reads at most 3 pages of 100, so an upload beyond the first 300 listed is not found. An
  // unreadable page throws instead of returning nullopt, because the caller would take nullopt as
  // proof that the upload did not arrive and send it again.
  for (int page = 1; page <= kPages; ++page) {
    http::Options opts;
    opts.params = {{"limit", std::to_string(kPageSize)}, {"page", std::to_string(page)}};
    auto resp = _http("GET", "/uploads.json", token, std::move(opts));
    if (resp.status != 200)
      throw ProviderHttpError(resp.status, resp.body,
                              fmt::format("Printify upload list {}: {}", resp.status, cut(resp.body, 200)));
    auto reply = resp.json();
    auto data = reply.is_object() ? reply.value("data", json::array()) : json();
    if (!data.is_array()) throw ProviderHttpError(resp.status, resp.body, "Printify upload list: unexpected reply");
    for (const auto& u : data) {
      if (!u.is_object() || field_text(u, "file_name") != file_name) continue;
      const auto taken = upload_time_of(u);
      // Both conditions are needed: the name alone would also match an earlier artwork exported
      // under the same file name.
      if (taken && *taken >= sent_at - kUploadClockSkew) {
        // Shaped like the reply to an upload, with id and preview_url, so upload_image can read it
        // without knowing whether the image was sent or found.
        http::Response found;
        found.status = 200;
        found.body = json{{"id", u.value("id", json())}, {"preview_url", field_text(u, "preview_url")}}.dump();
        return found;
      }
    }
    // A page that is not full is the last one. The raw entries are counted, not the matching ones.
    if (static_cast<int>(data.size()) < kPageSize) break;
  }
  return std::nullopt;
}

// An upload is a create: one whose fate is unknown is looked for by its file name, never sent twice.
http::Response post_upload(const std::string& token, const json& body) {
  const std::string name = body.value("file_name", "");
  // Taken before the request goes out. A time taken after it could be later than Printify's stamp
  // on this very upload, and the look-up would then miss it.
  const double sent_at = shared::epoch_now();
  CallPolicy policy;
  policy.lookup_before_repeat = [&] { return find_upload(token, name, sent_at); };
  policy.what = "the image '" + name + "'";
  return _http("POST", "/uploads/images.json", token, http::json_body(body), policy);
}

// Lets a failed upload be logged by its field names alone, which keeps megabytes of base64 image
// data out of the log.
std::vector<std::string> key_names(const json& body) {
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// With an address Printify fetches the file itself; without one the file's bytes travel as base64
// in the request. If the address upload is answered with an error and a local file exists, a
// smaller JPEG of it is sent as contents instead. Throws when the last answer received is an
// error.
json upload_image(const std::string& token, const fs::path& image_path, const std::string& file_name,
                  const std::string& url) {
  const auto& log = module().log();
  json body = {{"file_name", file_name}};
  if (!url.empty()) {
    body["url"] = url;
    log->info("Printify: uploading {} via URL (no size limit)", file_name);
  } else {
    auto bytes = read_file(image_path);
    log->info("Printify: uploading {} via base64 ({:.1f} MB)", file_name, megabytes(bytes.size()));
    body["contents"] = web::ops::base64_encode(bytes);
  }
  auto resp = post_upload(token, body);
  if (!resp.ok()) {
    log->error("Printify upload_image failed {} - response: {} | payload keys: [{}]", resp.status, cut(resp.body, 400),
               fmt::format("{}", fmt::join(key_names(body), ", ")));
    std::error_code ec;
    // The second try is limited to address uploads. An upload that already carried the contents is
    // not retried in another form, and without a local file there is nothing to build the JPEG
    // from.
    if (!url.empty() && !image_path.empty() && fs::is_regular_file(image_path, ec)) {
      log->info("Printify: URL upload failed - falling back to resized JPEG via base64");
      TempFile tmp{temp_path(".jpg")};
      try {
        write_fallback_jpeg(image_path, tmp.path);
        auto bytes = read_file(tmp.path);
        log->info("Printify: fallback JPEG {:.1f} MB", megabytes(bytes.size()));
        // The suffix gives the JPEG a name apart from the first upload's, since the look-up in
        // post_upload matches by file name.
        json fallback = {{"file_name", stem_of(file_name) + "_print.jpg"},
                         {"contents", web::ops::base64_encode(bytes)}};
        // Replaces the failed answer, so the status check below judges the fallback. If building
        // or sending the JPEG throws, resp still holds the first failure and that one is raised.
        resp = post_upload(token, fallback);
      } catch (const std::exception& e) {
        log->error("Printify: fallback JPEG upload also failed: {}", e.what());
      }
    }
  }
  raise_for_status(resp);
  auto reply = resp.json();
  // A successful reply that is not an object yields a null id and an empty preview address instead
  // of an exception from value().
  if (!reply.is_object()) reply = json::object();
  return {{"id", reply.value("id", json())}, {"preview_url", field_text(reply, "preview_url")}};
}

namespace {

// Shared by the catalogue getters: throws on an error status and otherwise hands back the parsed
// reply as it came.
json catalog_get(const std::string& token, const std::string& path) {
  auto resp = _http("GET", path, token);
  raise_for_status(resp);
  return resp.json();
}

}  // namespace

json get_blueprints(const std::string& token) { return catalog_get(token, "/catalog/blueprints.json"); }

json get_print_providers(const std::string& token, long long blueprint_id) {
  return catalog_get(token, fmt::format("/catalog/blueprints/{}/print_providers.json", blueprint_id));
}

json get_variants(const std::string& token, long long blueprint_id, long long print_provider_id) {
  auto reply = catalog_get(
      token, fmt::format("/catalog/blueprints/{}/print_providers/{}/variants.json", blueprint_id, print_provider_id));
  // Unlike the other catalogue getters, this one unwraps the reply and returns just its variants
  // list, or an empty list when the reply has none.
  return reply.is_object() ? reply.value("variants", json::array()) : json::array();
}

json get_print_areas(const std::string& token, long long blueprint_id, long long print_provider_id) {
  return catalog_get(token, fmt::format("/catalog/blueprints/{}/print_providers/{}/print_areas.json", blueprint_id,
                                        print_provider_id));
}

// Works digit by digit on the text, because binary floating point cannot hold most decimal prices
// exactly. An optional sign, digits and one decimal point are accepted: "19.99" gives 1999, ".5"
// gives 50 and "5." gives 500. Empty text, "$5", "1,299.00" and a lone "." throw
// std::invalid_argument.
long long price_to_cents(const json& amount) {
  std::string text = trim(json_text(amount));
  auto bad = [&] { return std::invalid_argument(fmt::format("Invalid price '{}'", text)); };
  if (text.empty()) throw bad();
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  long long whole = 0;
  int digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + (text[i++] - '0');
    // The 13th whole digit is refused, leading zeros included, which keeps the multiplication by
    // 100 below far inside the range of long long.
    if (++digits > 12) throw bad();
  }
  long long cents = 0;
  int frac_digits = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      int d = text[i++] - '0';
      if (frac_digits < 2)
        cents = cents * 10 + d;
      else if (frac_digits == 2)
        round_up = d >= 5;
      ++frac_digits;
    }
  }
  // Anything left unread makes the price invalid, so "12abc" is refused instead of passing as 12.
  if (i != text.size() || (digits == 0 && frac_digits == 0)) throw bad();
  // One decimal means tenths: "19.9" has read 9 so far and needs 90.
  if (frac_digits == 1) cents *= 10;
  long long total = whole * 100 + cents + (round_up ? 1 : 0);
  // The sign is applied after rounding, so halves move away from zero: "-1.005" gives -101.
  return negative ? -total : total;
}

namespace {

// The shop's product titled exactly `title`, as a create reply would carry it, with whether it is
// published; nullopt when there is none; throws when the list cannot be read. Two or more of that
// title carrying the drop's tag (`drop_tag`) are one product the drop made twice: the oldest is
// kept and the others are removed.
std::optional<http::Response> find_shop_product_by_title(const std::string& token, const std::string& shop_id,
                                                         const std::string& title, const std::string& drop_tag = "") {
  constexpr int kPages = 3;
  std::vector<json> titled;  // as the shop lists them, newest first
  // Covers the first 150 products the shop lists, in 3 pages of 50. A product further down counts
  // as not found.
  for (int page = 1; page <= kPages; ++page) {
    http::Options opts;
    opts.params = {{"limit", "50"}, {"page", std::to_string(page)}};
    auto resp = _http("GET", "/shops/" + path_segment(shop_id) + "/products.json", token, std::move(opts));
    if (resp.status != 200)
      throw ProviderHttpError(resp.status, resp.body,
                              fmt::format("Printify product list {}: {}", resp.status, cut(resp.body, 200)));
    auto reply = resp.json();
    auto data = reply.is_object() ? reply.value("data", json::array()) : json();
    if (!data.is_array()) throw ProviderHttpError(resp.status, resp.body, "Printify product list: unexpected reply");
    // All matches are gathered before any is chosen, because duplicates can lie on different
    // pages. The comparison is exact, including case and spaces.
    for (const auto& p : data)
      if (p.is_object() && field_text(p, "title") == title) titled.push_back(p);
    if (data.size() < 50) break;
  }
  if (titled.empty()) return std::nullopt;
  // The callback deletes one surplus product from the shop. A refused delete throws out of it
  // through raise_for_status.
  const json p = keep_one_made_by_drop(module(), titled, title, drop_tag, [&](const json& extra) {
    auto resp =
        _http("DELETE",
              "/shops/" + path_segment(shop_id) + "/products/" + path_segment(json_text(extra["id"])) + ".json", token);
    raise_for_status(resp);
  });
  // Published to the shop's sales channel: the channel's product is named under "external";
  // while the publish is under way the product is locked.
  const json external = p.value("external", json());
  // A locked product counts as published, so a publish still under way is not started a second
  // time by the drop code.
  const bool published =
      (external.is_object() && !field_text(external, "id").empty()) || p.value("is_locked", json(false)) == json(true);
  http::Response found;
  found.status = 200;
  found.body = json{{"id", p.value("id", json())}, {"published", published}}.dump();
  return found;
}

}  // namespace

// Prices are worked out before anything is sent, so an invalid price throws std::invalid_argument
// with no product made. The product gets one print area holding one image, shared by all the
// variants. The returned id is null when a successful reply carries none.
json create_product(const std::string& token, const std::string& shop_id, const std::string& title,
                    const std::string& description, long long blueprint_id, long long print_provider_id,
                    const std::vector<long long>& variant_ids, const std::string& image_id,
                    const std::string& print_area, const std::string& retail_price,
                    const std::vector<std::string>& tags, double scale, double image_x, double image_y,
                    const json& variant_prices) {
  const json prices = variant_prices.is_object() ? variant_prices : json::object();
  json variants = json::array();
  for (auto id : variant_ids) {
    // Prices are keyed by the variant id as text. With variants 101 and 102, a retail price of
    // "19.99" and variant_prices {"102": "24.99"}, variant 101 costs 1999 cents and 102 costs
    // 2499. A null or empty entry falls back to the retail price.
    auto it = prices.find(std::to_string(id));
    json amount = it != prices.end() && !it->is_null() && !json_text(*it).empty() ? *it : json(retail_price);
    variants.push_back({{"id", id}, {"price", price_to_cents(amount)}, {"is_enabled", true}});
  }
  json body = {
      {"title", title},
      {"description", description},
      {"blueprint_id", blueprint_id},
      {"print_provider_id", print_provider_id},
      {"variants", variants},
      {"print_areas",
       json::array(
           {{{"variant_ids", variant_ids},
             {"placeholders",
              json::array(
                  {{{"position", print_area},
                    {"images",
                     json::array(
                         {{{"id", image_id}, {"x", image_x}, {"y", image_y}, {"scale", scale}, {"angle", 0}}})}}})}}})},
      {"tags", tags}};
  CallPolicy policy;
  const std::string drop_tag = drop_tag_of(tags);
  // The title is what identifies the product when the outcome of the create is unknown, so it
  // should be unique in the shop; the drop code appends the template name for this. The drop tag
  // tells duplicates made by this drop from other products of the same title.
  policy.lookup_before_repeat = [&] { return find_shop_product_by_title(token, shop_id, title, drop_tag); };
  policy.what = "the product '" + title + "'";
  auto resp = _http("POST", "/shops/" + path_segment(shop_id) + "/products.json", token, http::json_body(body), policy);
  raise_for_status(resp);
  auto reply = resp.json();
  json id = reply.is_object() ? reply.value("id", json()) : json();
  module().log()->info("Printify product created - id: {}", json_text(id));
  return {{"id", id}};
}

// An error status is not thrown but returned as false, with the reason written to failure when the
// caller passed one. Errors raised by the request itself still propagate, which is why
// publish_into also catches.
bool publish_product(const std::string& token, const std::string& shop_id, const std::string& product_id,
                     PublishFailure* failure) {
  // The flags select which parts of the product are published; the two set to false are left out.
  json body = {
      {"title", true},        {"description", true},       {"images", true}, {"variants", true}, {"tags", true},
      {"keyFeatures", false}, {"shipping_template", false}};
  auto resp =
      _http("POST", "/shops/" + path_segment(shop_id) + "/products/" + path_segment(product_id) + "/publish.json",
            token, http::json_body(body));
  if (resp.status == 200 || resp.status == 201 || resp.status == 204) {
    module().log()->info("Printify product published - id: {}", product_id);
    return true;
  }
  module().log()->error("Printify publish failed - {}: {}", resp.status, cut(resp.body, 200));
  if (failure) {
    failure->reason = failure_text(ProviderHttpError(resp.status, resp.body, "publish"), "Printify");
    // Rate limiting (429) and server errors (5xx) may clear up on a later try. Other statuses,
    // such as 400 or 404, are marked as lasting.
    failure->can_pass = resp.status == 429 || resp.status >= 500;
  }
  return false;
}

// ---- background composite ----

Rgb background_rgb(const std::string& name) {
  auto n = lower(trim(name));
  if (n == "white") return {255, 255, 255};
  if (n == "navy") return {0, 0, 128};
  if (n == "red") return {200, 0, 0};
  return {0, 0, 0};
}

// Fits the art to the canvas width times art_scale, shrinks it if it overflows and centres it. For
// a 4500 x 5400 canvas, a 3000 x 4000 image and scale 1, the first size is 4500 x 6000; that is
// too tall, so it becomes 4050 x 5400, placed at x = 225, y = 0.
Placement composite_placement(int canvas_w, int canvas_h, int image_w, int image_h, double art_scale) {
  // Written as !(art_scale > 0) so that NaN, for which each comparison is false, is refused as
  // well.
  if (canvas_w <= 0 || canvas_h <= 0 || image_w <= 0 || image_h <= 0 || !(art_scale > 0))
    throw std::invalid_argument("composite needs positive canvas, image and art scale");
  Placement p;
  p.width = static_cast<int>(std::floor(canvas_w * art_scale));
  p.height = static_cast<int>(std::floor(static_cast<double>(p.width) * image_h / image_w));
  // Art that would run off the canvas is shrunk to fit, keeping its aspect ratio.
  if (p.height > canvas_h) {
    p.height = canvas_h;
    p.width = static_cast<int>(std::floor(static_cast<double>(canvas_h) * image_w / image_h));
  }
  // Reached with a scale above 1 and wide art. On a 1000 x 1000 canvas, a 2000 x 1000 image at
  // scale 1.5 starts as 1500 x 750, passes the height check and is cut here to 1000 x 500.
  if (p.width > canvas_w) {
    p.width = canvas_w;
    p.height = static_cast<int>(std::floor(static_cast<double>(canvas_w) * image_h / image_w));
  }
  // For very long, thin art the rounding down can reach 0, which is not a valid image size.
  p.width = std::max(p.width, 1);
  p.height = std::max(p.height, 1);
  p.x = (canvas_w - p.width) / 2;
  p.y = (canvas_h - p.height) / 2;
  return p;
}

Placement build_background_composite(const fs::path& image_path, const Rgb& colour, double art_scale, int canvas_w,
                                     int canvas_h, const fs::path& out_path) {
  shared::start_vips();
  // Opened just for its dimensions, which the placement needs; the pixels are loaded by the
  // thumbnail call below.
  auto header = vips::VImage::new_from_file(image_path.string().c_str(),
                                            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  auto place = composite_placement(canvas_w, canvas_h, header.width(), header.height(), art_scale);
  // VIPS_SIZE_FORCE yields exactly the computed size. The aspect ratio was already kept by
  // composite_placement, and the centred position is right only for that size.
  auto art = vips::VImage::thumbnail(image_path.string().c_str(), place.width,
                                     vips::VImage::option()->set("height", place.height)->set("size", VIPS_SIZE_FORCE));
  art = to_srgb8(art);
  if (art.bands() == 1 || art.bands() == 2) art = art.colourspace(VIPS_INTERPRETATION_sRGB);
  // Art without transparency gets a fully opaque alpha band, so it covers the background
  // completely within its rectangle.
  if (!art.has_alpha()) art = art.bandjoin(255);
  // Adding the colour to a black image promotes the samples to float, so they are cast back to 8
  // bits. The sRGB tag makes the canvas and the art share a colour space when they are blended.
  auto canvas =
      (vips::VImage::black(canvas_w, canvas_h, vips::VImage::option()->set("bands", 3)) +
       std::vector<double>{static_cast<double>(colour.r), static_cast<double>(colour.g), static_cast<double>(colour.b)})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  auto out = canvas.composite2(art, VIPS_BLEND_MODE_OVER, vips::VImage::option()->set("x", place.x)->set("y", place.y));
  // JPEG has no alpha, and the canvas is opaque throughout, so the fourth band can be dropped
  // without changing the picture.
  out = out.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  out.jpegsave(out_path.string().c_str(), vips::VImage::option()->set("Q", 92));
  return place;
}

// ---- drop entry point ----

namespace {

// Keeps the local file's name but takes the extension from the address, since that is the file
// Printify fetches. The extension is searched for anywhere in the address, so a query string after
// it does no harm; .png is tried first. find_drop_upload derives the name the same way and relies
// on getting the same result.
std::string upload_file_name(const std::string& local_name, const std::string& address) {
  if (address.empty()) return local_name;
  auto a = lower(address);
  if (a.find(".png") != std::string::npos) return stem_of(local_name) + ".png";
  if (a.find(".jpg") != std::string::npos || a.find(".jpeg") != std::string::npos) return stem_of(local_name) + ".jpg";
  return local_name;
}

// The template name is part of the file name, so composites made from one artwork for different
// templates can be told apart by the upload look-up. "Black Tee" contributes "__black_tee.jpg".
std::string composite_name(const std::string& upload_name, const std::string& template_name) {
  std::string t = lower(template_name);
  for (auto& c : t)
    if (c == ' ') c = '_';
  return stem_of(upload_name) + "__" + t + ".jpg";
}

// Throws std::invalid_argument naming the key, which the drop loop turns into a failure of that
// one template.
long long required_integer(const json& tpl, const std::string& key) {
  if (!tpl.contains(key)) throw std::invalid_argument("template has no " + key);
  auto v = json_integer(tpl[key]);
  if (!v) throw std::invalid_argument(fmt::format("template {} {} is not a whole number", key, tpl[key].dump()));
  return *v;
}

// Missing, null and blank values mean "not set" and give the fallback. A value that is set but
// unreadable throws, so a typing error is not silently replaced by a default.
double number_or(const json& tpl, const std::string& key, double fallback) {
  auto it = tpl.find(key);
  if (it == tpl.end() || it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty())) return fallback;
  auto v = json_number(*it);
  if (!v) throw std::invalid_argument(fmt::format("template {} {} is not a number", key, it->dump()));
  return *v;
}

// Publishes a product of the drop and notes the outcome on its record: "published", and when
// Printify did not publish it "publish_error" (the vendor's reason) and "publish_can_pass".
void publish_into(json& record, const std::string& token, const std::string& shop_id, const std::string& name) {
  // The record must already hold product_id. After the call "published" is set in either case, and
  // no exception derived from std::exception leaves the publish step: the product exists by then,
  // and losing its record would hide it from the caller.
  const std::string product_id = json_text(record["product_id"]);
  PublishFailure failure;
  try {
    record["published"] = publish_product(token, shop_id, product_id, &failure);
  } catch (const std::exception& e) {
    record["published"] = false;
    module().log()->error("Printify [{}] publish of {} failed: {}", name, product_id, e.what());
    failure = {failure_text(e, "Printify"), failure_can_pass(e)};
  }
  if (record["published"].get<bool>()) return;
  record["publish_error"] = failure.reason.empty() ? std::string("Printify did not publish it") : failure.reason;
  record["publish_can_pass"] = failure.can_pass;
  module().log()->error("Printify [{}] created as {} but not published: {}", name, product_id,
                        record["publish_error"].get<std::string>());
}

}  // namespace

// Runs with default options.
std::vector<json> create_products_for_drop(const json& settings, const fs::path& image_path, const json& metadata,
                                           const std::vector<std::string>& tags) {
  return create_products_for_drop(settings, image_path, metadata, tags, DropCreateOptions{});
}

// Works in order: check the settings, look for existing products if asked, obtain one image id for
// the artwork, upload the thumbnail, then go through the templates. Missing settings or a failed
// artwork upload end the drop early; a thumbnail, composite or publish failure does not. Problems
// are reported through options and the log, while the returned vector holds the products that
// exist.
std::vector<json> create_products_for_drop(const json& settings, const fs::path& image_path, const json& metadata,
                                           const std::vector<std::string>& tags, const DropCreateOptions& options) {
  const auto& log = module().log();
  std::vector<json> results;
  const std::string token = trimmed_field(settings, "PRINTIFY_API_KEY");
  const std::string shop_id = trimmed_field(settings, "PRINTIFY_SHOP_ID");
  const json templates = template_list(settings, "printify_templates");
  if (token.empty() || shop_id.empty()) {
    log->warn("Printify not configured - skipping");
    options.fail("Printify is not configured");
    return results;
  }
  if (templates.empty()) {
    log->warn("No Printify templates configured - skipping");
    options.fail("no Printify templates configured");
    return results;
  }

  const std::string title = or_default(field_text(metadata, "title"), "Untitled");
  const std::string description = field_text(metadata, "description");
  const std::string thumbnail_path = field_text(metadata, "thumbnail_path");

  // Look-up first: the templates whose product the shop already has are taken as made.
  std::map<std::string, json> found;
  std::set<std::string> unknown;
  // Done before any upload, so a repeated run whose products are all there sends no image.
  if (options.lookup_first) {
    auto existing = look_up_existing_products(
        module(), templates, title, options,
        [&](const std::string& product_title, const std::string& name) -> std::optional<json> {
          auto hit = find_shop_product_by_title(token, shop_id, product_title, drop_tag_of(tags));
          if (!hit) return std::nullopt;
          const json listed = hit->json();
          json record = {{"product_id", listed.value("id", json())},
                         {"published", listed.value("published", true)},
                         {"template_name", name},
                         {"thumbnail_image_id", nullptr},
                         {"thumbnail_preview_url", ""},
                         {"found", true}};
          // A product whose create went through while the worker was stopped was never
          // published: it gets the publish a fresh product gets.
          if (!record["published"].get<bool>()) publish_into(record, token, shop_id, name);
          return record;
        });
    found = std::move(existing.found);
    unknown = std::move(existing.unknown);
    if (existing.all_settled) {
      // Taken from a map, so these records come in order of template name, not in the order of the
      // settings.
      for (auto& [name, product] : found) results.push_back(product);
      return results;
    }
  }

  // The PNG address is preferred and the general print address is the substitute. If both are
  // empty, the file's contents are uploaded.
  const std::string address =
      or_default(field_text(metadata, "b2_printful_png_url"), field_text(metadata, "b2_print_url"));
  const std::string upload_name = upload_file_name(image_path.filename().string(), address);

  // An image id kept from an earlier attempt for this same address saves a second upload; null
  // means there is none.
  json image_id = options.reusable_file(address);
  try {
    if (!image_id.is_null()) {
      log->info("Printify: reusing the image uploaded earlier for this drop - id: {}", json_text(image_id));
    } else {
      log->info("Uploading {} to Printify", upload_name);
      auto uploaded = upload_image(token, image_path, upload_name, address);
      image_id = uploaded["id"];
      // Hands the new id to the caller together with its address, the same address reusable_file
      // is asked about above.
      options.note_registered_file(image_id, address);
      log->info("Printify image uploaded - id: {}", json_text(image_id));
    }
  } catch (const std::exception& e) {
    log->error("Printify image upload failed: {}", e.what());
    options.fail(std::string("image upload failed - ") + failure_text(e, "Printify"), failure_can_pass(e),
                 fate_unknown(e));
    // Products found by the look-up exist whatever happened to the upload, so they are still
    // returned.
    for (auto& [name, product] : found) results.push_back(product);
    return results;
  }

  json thumbnail_image_id;
  std::string thumbnail_preview_url;
  std::error_code ec;
  if (!thumbnail_path.empty() && fs::is_regular_file(thumbnail_path, ec)) {
    try {
      // Sent as file contents, since no address is passed. Failure costs only the preview: the id
      // stays null, the preview address stays empty and the products are made all the same.
      auto thumb = upload_image(token, thumbnail_path, file_name_of(thumbnail_path));
      thumbnail_image_id = thumb["id"];
      thumbnail_preview_url = field_text(thumb, "preview_url");
      log->info("Printify thumbnail uploaded - id: {}", json_text(thumbnail_image_id));
    } catch (const std::exception& e) {
      log->warn("Printify thumbnail upload failed: {}", e.what());
    }
  }

  for (const auto& tpl : templates) {
    if (!tpl.is_object()) {
      log->warn("Printify: skipping template entry {} - not a record", cut(tpl.dump(), 80));
      continue;
    }
    if (!template_enabled(tpl)) continue;
    const std::string name = field_text(tpl, "name", "Unknown");
    // Found products are added here, at their template's place in the settings, and are not
    // created again.
    if (auto it = found.find(name); it != found.end()) {
      results.push_back(it->second);
      continue;
    }
    // Skipped without a record and without a new failure report, so no product is created for a
    // template in this set.
    if (unknown.count(name)) continue;
    try {
      // Starts as the plain artwork and is replaced only once a composite has been uploaded.
      // Without a background colour, or when the composite fails, the product uses the original
      // image.
      std::string template_image_id = json_text(image_id);
      const std::string colour = lower(trim(field_text(tpl, "background_color")));
      if (!colour.empty()) {
        try {
          const double art_scale = number_or(tpl, "art_scale", 1.0);
          const int canvas_w = static_cast<int>(number_or(tpl, "print_area_width", kDefaultCanvasWidth));
          const int canvas_h = static_cast<int>(number_or(tpl, "print_area_height", kDefaultCanvasHeight));
          // Must outlive the upload below, which reads the file; it is deleted at the end of this
          // block, also when an exception is thrown.
          TempFile tmp{temp_path(".jpg")};
          build_background_composite(image_path, background_rgb(colour), art_scale, canvas_w, canvas_h, tmp.path);
          auto composite = upload_image(token, tmp.path, composite_name(upload_name, name));
          template_image_id = json_text(composite["id"]);
          log->info("Printify [{}] composite uploaded - bg={} art_scale={:.2f} id: {}", name, colour, art_scale,
                    template_image_id);
        } catch (const std::exception& e) {
          log->warn("Printify [{}] composite failed - using original: {}", name, e.what());
        }
      }

      const long long blueprint_id = required_integer(tpl, "blueprint_id");
      const long long print_provider_id = required_integer(tpl, "print_provider_id");
      if (!tpl.contains("variant_ids") || !tpl["variant_ids"].is_array())
        throw std::invalid_argument("template has no variant_ids list");
      std::vector<long long> variant_ids;
      for (const auto& v : tpl["variant_ids"]) {
        auto id = json_integer(v);
        // One unreadable id fails the whole template, so a product is not created with part of its
        // variants missing.
        if (!id) throw std::invalid_argument(fmt::format("variant id {} is not a whole number", v.dump()));
        variant_ids.push_back(*id);
      }
      std::string print_area = field_text(tpl, "print_area");
      if (print_area.empty()) print_area = "front";
      std::string retail_price = trim(field_text(tpl, "retail_price"));
      if (retail_price.empty()) {
        retail_price = kDefaultRetailPrice;
        log->warn("Printify [{}]: no retail_price set - using the default {} for '{}'", name, kDefaultRetailPrice,
                  title);
      }
      json variant_prices = tpl.value("variant_prices", json::object());

      // The title is the drop's title, " | " and the template name, for instance "Dawn | Black
      // Tee". The look-up inside create_product searches for this exact text, so two templates of
      // one name would be taken for the same product. By default the art is at scale 1 and centred
      // at 0.5, 0.5.
      auto product =
          create_product(token, shop_id, title + " | " + name, description, blueprint_id, print_provider_id,
                         variant_ids, template_image_id, print_area, retail_price, tags, number_or(tpl, "scale", 1.0),
                         number_or(tpl, "image_x", 0.5), number_or(tpl, "image_y", 0.5), variant_prices);
      const std::string product_id = json_text(product["id"]);
      json record = {{"product_id", product["id"]},
                     {"published", false},
                     {"template_name", name},
                     {"thumbnail_image_id", thumbnail_image_id},
                     {"thumbnail_preview_url", thumbnail_preview_url}};
      // The product exists from here on: a publish failure is reported on its record.
      publish_into(record, token, shop_id, name);
      log->info("Printify [{}] done - id: {} published: {}", name, product_id,
                record["published"].get<bool>() ? "True" : "False");
      results.push_back(std::move(record));
    } catch (const std::exception& e) {
      // Caught per template, so the loop goes on with the next one. The two flags tell the caller
      // whether a later try may help and whether the product might exist although no answer
      // confirmed it.
      log->error("Printify [{}] failed: {}", name, e.what());
      options.fail(name + ": " + failure_text(e, "Printify"), failure_can_pass(e), fate_unknown(e));
    }
  }
  return results;
}

// Connects the functions above to the registry. The create entry uses the overload without
// options, so a drop started through it does not look for existing products first.
ProviderAdapter adapter() {
  return {
      .key = "printify",
      .display = "Printify",
      .templates_key = "printify_templates",
      .configured =
          [](const json& cfg) {
            return has_settings(cfg, {"PRINTIFY_API_KEY", "PRINTIFY_SHOP_ID"});
          },
      .test_connection = [](const json& cfg) { return test_connection(trimmed_field(cfg, "PRINTIFY_API_KEY")); },
      .create_products_for_drop =
          [](const json& settings, const std::filesystem::path& image, const json& meta,
             const std::vector<std::string>& tags) { return create_products_for_drop(settings, image, meta, tags); },
      .expected_products =
          [](const json& templates) {
            // A template needs a non-empty variant_ids list to count towards the expected number
            // of products.
            return count_usable_templates(templates, [](const json& t) { return has_nonempty_list(t, "variant_ids"); });
          }};
}

// Lets a caller find the artwork upload of an earlier attempt. sent_at is when that attempt began,
// in epoch seconds; older uploads of the same name are ignored beyond the clock skew. Throws when
// token or shop id is missing, or when the upload list cannot be read.
std::optional<json> find_drop_upload(const json& settings, const fs::path& image_path, const json& metadata,
                                     double sent_at) {
  const std::string token = trimmed_field(settings, "PRINTIFY_API_KEY");
  if (token.empty() || trimmed_field(settings, "PRINTIFY_SHOP_ID").empty())
    throw ProviderError("Printify is not configured");
  const std::string address =
      or_default(field_text(metadata, "b2_printful_png_url"), field_text(metadata, "b2_print_url"));
  if (address.empty()) return std::nullopt;  // an upload of the file's contents is not reused
  auto hit = find_upload(token, upload_file_name(image_path.filename().string(), address), sent_at);
  if (!hit) return std::nullopt;
  // The url here is the artwork's own address, not Printify's preview.
  return json{{"id", hit->json().value("id", json())}, {"url", address}};
}

// Reports what the shop holds without creating or publishing anything. Throws when the provider is
// not configured.
ExistingProducts look_up_drop_products(const json& settings, const std::string& title) {
  return providers::look_up_drop_products(
      module(), settings, "PRINTIFY_API_KEY", "PRINTIFY_SHOP_ID", "printify_templates", "variant_ids", title,
      [](const std::string& token, const std::string& store, const std::string& product_title) {
        // Only existence matters here, so the id and the published state are dropped. No drop tag
        // is given, which leaves the look-up nothing to recognise duplicates of a particular drop
        // by.
        return find_shop_product_by_title(token, store, product_title).has_value();
      });
}

}  // namespace tovrane::providers::printify
