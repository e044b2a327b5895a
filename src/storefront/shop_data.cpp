/*
 * Keeps each shop as two JSON files in a folder named by its slug: products.json for the catalogue
 * and config.json for the settings. Data of any shape enters through from_json, which drops what
 * it does not know and fills gaps through apply_rules, and leaves through to_json. A change holds
 * the shop's lock while it reads, merges and replaces a file as a whole; reads of an existing file
 * take no lock. Catalogue reads share a process-wide cache of parsed snapshots, each valid for one
 * version of its file. The shop's Stripe secret key goes to the credential store, and into
 * config.json only when that store cannot take it.
 */
#include "storefront/shop_data.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/storefront_common.h"
#include "web/settings_store.h"

namespace tovrane::storefront {

namespace {

// Where a shop's own Stripe secret key is kept: the credential store, under this prefix
// and the slug.
std::string secret_key_name(const std::string& slug) { return "STOREFRONT_STRIPE_SECRET_KEY:" + slug; }

// A value of another type counts as missing, so one damaged field yields its fallback and the rest
// of the record still loads. An empty string is a string and is returned as it is, not replaced by
// the fallback.
std::string str_of(const json& j, const char* key, const std::string& fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Takes numbers and numeric text. This is more lenient than price_value: "1e2" reads as 100 here
// but is refused there.
double num_of(const json& j, const char* key, double fallback = 0.0) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      double v = std::stod(it->get<std::string>(), &used);
      // stod stops at the first character it cannot use. "12.50" is consumed whole and gives 12.5,
      // while "12 USD" stops after two characters and gives the fallback.
      if (used == it->get<std::string>().size()) return v;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Real JSON booleans count; the text "true" or the number 1 gives the fallback.
bool bool_of(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Elements that are not strings are skipped and the others keep their order, so the result may be
// shorter than the stored array.
std::vector<std::string> strings_of(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool is_utf8_space(UChar32 c) { return u_isUWhiteSpace(c); }

// Process-wide table of per-shop locks.
std::mutex& shop_locks_mutex() {
  // A function-local static is set up on first use, once even with several threads, so it does not
  // depend on the order in which globals are initialised.
  static std::mutex mu;
  return mu;
}

// The keys update_product accepts and invalid_product_field checks. A new field must be added here
// as well as in to_json and from_json, or updates to it are silently ignored.
const char* const kProductFields[] = {
    "id",         "title",     "description", "price",     "compare_at_price", "currency",
    "images",     "variants",  "tags",        "category",  "artist_name",      "created_at",
    "updated_at", "published", "slug",        "seo_title", "seo_description",  "shopify_product_id"};

bool names_product_field(const std::string& key) {
  for (const char* f : kProductFields)
    if (key == f) return true;
  return false;
}

enum class Kind { Text, Number, Bool, TextList, ObjectList, TextMap };

// Names not singled out here are Text, so a new number, flag or list field needs its own case or
// its valid values will be refused.
Kind product_kind(const std::string& f) {
  if (f == "price" || f == "compare_at_price") return Kind::Number;
  if (f == "published") return Kind::Bool;
  if (f == "images" || f == "tags") return Kind::TextList;
  if (f == "variants") return Kind::ObjectList;
  return Kind::Text;
}

// Checks the JSON type strictly, without the conversions from_json makes: the text "12" is no
// Number here although num_of would read it. Empty arrays and objects pass, since there is no
// element to fail.
bool kind_matches(Kind k, const json& v) {
  switch (k) {
    case Kind::Text:
      return v.is_string();
    case Kind::Number:
      // Infinity, NaN and negative amounts are refused; zero is allowed.
      return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0;
    case Kind::Bool:
      return v.is_boolean();
    case Kind::TextList:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    case Kind::ObjectList:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
    case Kind::TextMap:
      return v.is_object() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
  }
  return false;
}

// The settings an update may name. stripe_secret_key is listed although to_json leaves it out, so
// that a new key can be given; shop_slug and created_at are type-checked but then skipped by
// StorefrontConfigManager::update.
const char* const kConfigFields[] = {"shop_name",
                                     "shop_slug",
                                     "tagline",
                                     "logo_url",
                                     "hero_image",
                                     "about_text",
                                     "contact_email",
                                     "social_links",
                                     "custom_domain",
                                     "color_primary",
                                     "color_secondary",
                                     "color_accent",
                                     "color_background",
                                     "color_text",
                                     "color_muted",
                                     "font_choice",
                                     "layout_style",
                                     "custom_css",
                                     "pro_tier",
                                     "backend",
                                     "shopify_store",
                                     "shopify_storefront_token",
                                     "stripe_publishable_key",
                                     "stripe_secret_key",
                                     "created_at",
                                     "updated_at"};

bool names_config_field(const std::string& key) {
  for (const char* f : kConfigFields)
    if (key == f) return true;
  return false;
}

// As with product_kind, whatever is not named here is expected to be text.
Kind config_kind(const std::string& f) {
  if (f == "pro_tier") return Kind::Bool;
  if (f == "social_links") return Kind::TextMap;
  return Kind::Text;
}

// Renames a damaged file so that the write which follows does not destroy its contents. When the
// move fails this throws, which stops the caller before it replaces the file.
void move_aside(const fs::path& path, const std::string& why) {
  fs::path target;
  try {
    target = shared::move_aside_unreadable(path);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot move aside unreadable " + path.string() + ": " + e.code().message());
  }
  log()->warn("Moved unreadable {} aside to {} ({})", path.string(), target.filename().string(), why);
}

}  // namespace

// ---- Slug rule ----

std::string _slugify(const std::string& text) {
  // Turns free text into a slug, for example "My Art_Shop!" into "my-art-shop": the space and the
  // underscore become hyphens and the exclamation mark is dropped.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // Compatibility forms first: full-width and other look-alike presentation forms become
  // their plain letters, so they name the same shop as the plain spelling.
  UErrorCode status = U_ZERO_ERROR;
  // If ICU cannot supply or apply the normaliser, the text goes on as it came. NFKC also joins a
  // letter and a separate accent into one code point where one exists, which matters below because
  // lone combining marks are dropped.
  if (const auto* nfkc = icu::Normalizer2::getNFKCInstance(status); U_SUCCESS(status) && nfkc) {
    auto folded = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = folded;
  }
  // The root locale makes the same name give the same slug whatever the server's language; Turkish
  // rules, for instance, lower-case "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  // Walk code points: keep word characters, fold white space and underscores to one
  // hyphen, keep hyphens, drop the rest; then fold hyphen runs and strip the ends.
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  int32_t i = 0, n = static_cast<int32_t>(lowered.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT reports an ill-formed sequence as a negative value but has already moved i past it,
    // so the loop still advances.
    if (c < 0) continue;
    if (c == '-' || c == '_' || is_utf8_space(c)) {
      // Adding a hyphen only after something else folds runs at once: "a - b" gives "a-b". One
      // leading and one trailing hyphen can remain until the trim below.
      if (out.empty() || out.back() != '-') out += '-';
      continue;
    }
    // Letters and numbers of any script are kept by copying their original bytes, so a slug can
    // hold non-ASCII characters; is_registrable_slug is the separate test for that.
    if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) out.append(lowered, start, i - start);
  }
  // Text with no letter or number, such as "!!!" or " - ", ends here with an empty slug. Callers
  // must allow for it.
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// Normalises first and measures afterwards, so the limits apply to the slug as used: "A!" becomes
// "a" and is refused as too short. The length counts characters, not bytes.
std::string _sanitize_slug(const std::string& slug) {
  auto s = _slugify(slug);
  auto len = shared::text::utf8_length(s);
  if (len < 2) throw SlugError("Shop slug must be at least 2 characters");
  if (len > 64) throw SlugError("Shop slug must be 64 characters or fewer");
  return s;
}

// Looks at the bytes alone, so an empty string passes; length is _sanitize_slug's concern.
// StorefrontConfigManager::save asks this just for shops that do not exist yet, so an existing
// shop with a non-ASCII slug can still be saved.
bool is_registrable_slug(const std::string& slug) {
  return std::all_of(slug.begin(), slug.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Gives back the normalised slug, which may differ from the text passed in, so callers should go
// on with the result and not with their input.
std::optional<std::string> try_slug(const std::string& slug) {
  try {
    return _sanitize_slug(slug);
  } catch (const SlugError&) {
    return std::nullopt;
  }
}

fs::path _data_root() { return shared::get_app_dir() / "quorvintal_data" / "storefront"; }
// The slug is joined to the path as given, so pass one that went through _sanitize_slug: that
// drops slashes and dots and leaves a single folder name directly under the data root.
fs::path _shop_dir(const std::string& slug) { return _data_root() / slug; }

std::unique_ptr<shared::FileLock> shop_file_lock(const std::string& slug, const std::string& name) {
  return std::make_unique<shared::FileLock>(shared::account_lock_path(_shop_dir(slug), name));
}

// Serialises changes to one shop, among this process's threads by a mutex and against other
// processes by a lock file. The mutex is not recursive: a thread that holds the lock must not ask
// for it again, which is why load_locked exists beside load. The table is keyed by the exact text,
// so use the sanitised slug.
ShopLock lock_shop(const std::string& slug) {
  // Entries are never removed, so the raw pointer taken below stays valid after the table's own
  // mutex is released.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* mu;
  {
    // Held just for the lookup. Waiting for the shop's mutex while holding this one would let a
    // single busy shop block the others.
    std::lock_guard<std::mutex> g(shop_locks_mutex());
    auto& slot = locks[slug];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  std::unique_lock<std::mutex> in_process(*mu);
  // The process mutex is taken before the file lock; keep that order, so that threads of one
  // process queue on the mutex and one at a time goes for the file.
  return ShopLock(std::move(in_process), shop_file_lock(slug, "shop"));
}

std::string utc_iso_now() { return utc_iso_at(std::chrono::system_clock::now()); }

// Expects a time from 1970 on. For 1,500,000 microseconds after the epoch, secs is 1 and the rest
// 500,000, giving "1970-01-01T00:00:01.500000+00:00". The fixed width makes text order equal time
// order.
std::string utc_iso_at(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  // The zero padding matters: 42 microseconds must read ".000042", not ".42".
  std::snprintf(frac, sizeof frac, ".%06lld+00:00", static_cast<long long>(us % 1000000));
  return std::string(buf) + frac;
}

std::optional<FileVersion> file_version(const fs::path& path) { return shared::stat_file(path); }

std::string short_uuid_hex() {
  unsigned char b[6];
  // RAND_bytes returns 1 on success and nothing else; throwing avoids handing out an id made from
  // an unfilled buffer.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  std::string out = shared::hex_lower(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  // A version-4 UUID's first 12 hex digits are plain random digits.
  return out.substr(0, 12);
}

// ---- Records ----

std::string StorefrontProduct::variant_id_of(const json& v) {
  // An integer id becomes its decimal text, so 42 and "42" name the same variant. A missing id, or
  // one of another type such as 4.5 or null, gives an empty string, which the other methods read
  // as "no id".
  auto it = v.is_object() ? v.find("id") : v.end();
  if (!v.is_object() || it == v.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return "";
}

const json* StorefrontProduct::variant(const std::string& variant_id) const {
  // Variants without a usable id all report an empty one, so an empty search would match the first
  // of them.
  if (variant_id.empty()) return nullptr;
  for (const auto& v : variants)
    if (variant_id_of(v) == variant_id) return &v;
  return nullptr;
}

// No price, or a null one, means the product's price applies. A price that is present but
// malformed gives nullopt and does not fall back, so the caller can refuse the variant instead of
// charging a different amount.
std::optional<double> StorefrontProduct::variant_price(const json& v) const {
  auto it = v.is_object() ? v.find("price") : v.end();
  if (!v.is_object() || it == v.end() || it->is_null()) return price;
  return price_value(*it);
}

std::string StorefrontProduct::variant_name(const json& v) {
  auto it = v.is_object() ? v.find("title") : v.end();
  // For a value that is no object the iterator is already at the end, so the later tests are not
  // reached. An empty title counts as none and the id stands in.
  if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return variant_id_of(v);
}

// Accepts a finite number from zero up, or plain digits as text: "95.00" gives 95 and ".5" gives
// 0.5, while "1,200", "-5" and "95 USD" give nullopt.
std::optional<double> price_value(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d >= 0) return d;
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  // Digits with at most one decimal point: no sign, exponent, spaces, symbols or grouping.
  size_t digits = 0, points = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return std::nullopt;
  }
  // "." has a point but no digit and "1.2.3" has two points; both would otherwise be read in part
  // or as zero.
  if (digits == 0 || points > 1) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

// Describes the first variant whose price cannot be used, or returns an empty string when there is
// none. Input that is no array also passes here, since its type is for invalid_product_field to
// report.
std::string invalid_variant_price(const json& variants) {
  if (!variants.is_array()) return "";
  for (const auto& v : variants) {
    auto it = v.is_object() ? v.find("price") : v.end();
    // Missing and null prices are fine because variant_price falls back to the product's.
    // price_value gives an optional, so a valid price of 0 still counts as present.
    if (!v.is_object() || it == v.end() || it->is_null() || price_value(*it)) continue;
    auto name = StorefrontProduct::variant_name(v);
    return "Invalid value for variants: the price of the size " +
           (name.empty() ? std::string("without a name") : "\"" + name + "\"") +
           " must be a number (for example 95.00), not " + it->dump();
  }
  return "";
}

// Fills what is empty and leaves given values alone, so a second run changes nothing. from_json
// ends with it, and add_product runs it before it needs the slug.
void StorefrontProduct::apply_rules() {
  // A variant is chosen, priced and named by its id: one without is given one.
  std::set<std::string> taken;
  // The ids are gathered before one is handed out, so a generated id cannot clash with that of a
  // variant further down the list.
  for (const auto& v : variants) taken.insert(variant_id_of(v));
  for (size_t i = 0; i < variants.size(); ++i) {
    if (!variants[i].is_object() || !variant_id_of(variants[i]).empty()) continue;
    // Example: of three variants the first has id "v2" and the others have none. The second would
    // be "v2", which is taken, and becomes "v2-2"; the third becomes "v3". Ids follow from
    // positions, so reading the same stored list again gives the same ids.
    auto candidate = "v" + std::to_string(i + 1);
    for (int n = 2; taken.count(candidate); ++n) candidate = "v" + std::to_string(i + 1) + "-" + std::to_string(n);
    taken.insert(candidate);
    variants[i]["id"] = candidate;
  }
  // Must come before the slug step, which falls back to the id when the title holds no letter or
  // number.
  if (id.empty()) id = short_uuid_hex();
  if (created_at.empty()) created_at = utc_iso_now();
  if (updated_at.empty()) updated_at = utc_iso_now();
  if (slug.empty()) {
    slug = _slugify(title);
    if (slug.empty()) slug = id;
  }
}

ordered_json StorefrontProduct::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["title"] = title;
  j["description"] = description;
  j["price"] = price;
  j["compare_at_price"] = compare_at_price;
  j["currency"] = currency;
  j["images"] = images;
  // variants holds plain json values, a different type from ordered_json; going through text
  // converts them.
  j["variants"] = ordered_json::parse(variants.dump());
  j["tags"] = tags;
  j["category"] = category;
  j["artist_name"] = artist_name;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["published"] = published;
  j["slug"] = slug;
  j["seo_title"] = seo_title;
  j["seo_description"] = seo_description;
  j["shopify_product_id"] = shopify_product_id;
  return j;
}

// Does not fail on odd input: unknown keys are dropped, wrong types take defaults, and a value
// that is no object gives a blank product with a fresh id. As stored lists are rewritten through
// here, keys it does not read vanish with the next save.
StorefrontProduct StorefrontProduct::from_json(const json& j) {
  StorefrontProduct p;
  if (j.is_object()) {
    p.id = str_of(j, "id");
    p.title = str_of(j, "title");
    p.description = str_of(j, "description");
    p.price = num_of(j, "price");
    p.compare_at_price = num_of(j, "compare_at_price");
    p.currency = str_of(j, "currency", "USD");
    // str_of supplies USD for a missing currency; this line covers one stored as empty text.
    if (p.currency.empty()) p.currency = "USD";
    p.images = strings_of(j, "images");
    if (auto it = j.find("variants"); it != j.end() && it->is_array()) {
      for (const auto& v : *it)
        if (v.is_object()) p.variants.push_back(v);
    }
    p.tags = strings_of(j, "tags");
    p.category = str_of(j, "category");
    p.artist_name = str_of(j, "artist_name");
    p.created_at = str_of(j, "created_at");
    p.updated_at = str_of(j, "updated_at");
    // A record without the flag counts as published and shows up in the shop.
    p.published = bool_of(j, "published", true);
    p.slug = str_of(j, "slug");
    p.seo_title = str_of(j, "seo_title");
    p.seo_description = str_of(j, "seo_description");
    p.shopify_product_id = str_of(j, "shopify_product_id");
  }
  p.apply_rules();
  return p;
}

void StorefrontConfig::apply_rules() {
  if (created_at.empty()) created_at = utc_iso_now();
  if (updated_at.empty()) updated_at = utc_iso_now();
  // Derived from the name only when no slug is set. Code that knows the shop's slug sets it before
  // calling this, otherwise a default name would decide it.
  if (shop_slug.empty()) shop_slug = _slugify(shop_name);
}

// Leaves out the Stripe secret key on purpose: save and update carry it separately, so code that
// serialises a config does not expose it.
ordered_json StorefrontConfig::to_json() const {
  ordered_json j;
  j["shop_name"] = shop_name;
  j["shop_slug"] = shop_slug;
  j["tagline"] = tagline;
  j["logo_url"] = logo_url;
  j["hero_image"] = hero_image;
  j["about_text"] = about_text;
  j["contact_email"] = contact_email;
  j["social_links"] = social_links;
  j["custom_domain"] = custom_domain;
  j["color_primary"] = color_primary;
  j["color_secondary"] = color_secondary;
  j["color_accent"] = color_accent;
  j["color_background"] = color_background;
  j["color_text"] = color_text;
  j["color_muted"] = color_muted;
  j["font_choice"] = font_choice;
  j["layout_style"] = layout_style;
  j["custom_css"] = custom_css;
  j["pro_tier"] = pro_tier;
  j["backend"] = backend;
  j["shopify_store"] = shopify_store;
  j["shopify_storefront_token"] = shopify_storefront_token;
  j["stripe_publishable_key"] = stripe_publishable_key;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

// Settings with a default pass the new object's own value as the fallback, so the defaults are
// declared in one place, the struct. Text stored as empty still replaces such a default.
StorefrontConfig StorefrontConfig::from_json(const json& j) {
  StorefrontConfig c;
  if (j.is_object()) {
    c.shop_name = str_of(j, "shop_name", c.shop_name);
    c.shop_slug = str_of(j, "shop_slug");
    c.tagline = str_of(j, "tagline");
    c.logo_url = str_of(j, "logo_url");
    c.hero_image = str_of(j, "hero_image");
    c.about_text = str_of(j, "about_text");
    c.contact_email = str_of(j, "contact_email");
    if (auto it = j.find("social_links"); it != j.end() && it->is_object()) {
      for (auto e = it->begin(); e != it->end(); ++e)
        if (e.value().is_string()) c.social_links[e.key()] = e.value().get<std::string>();
    }
    c.custom_domain = str_of(j, "custom_domain");
    c.color_primary = str_of(j, "color_primary", c.color_primary);
    c.color_secondary = str_of(j, "color_secondary", c.color_secondary);
    c.color_accent = str_of(j, "color_accent", c.color_accent);
    c.color_background = str_of(j, "color_background", c.color_background);
    c.color_text = str_of(j, "color_text", c.color_text);
    c.color_muted = str_of(j, "color_muted", c.color_muted);
    c.font_choice = str_of(j, "font_choice", c.font_choice);
    c.layout_style = str_of(j, "layout_style", c.layout_style);
    c.custom_css = str_of(j, "custom_css");
    c.pro_tier = bool_of(j, "pro_tier", false);
    c.backend = str_of(j, "backend", c.backend);
    c.shopify_store = str_of(j, "shopify_store");
    c.shopify_storefront_token = str_of(j, "shopify_storefront_token");
    c.stripe_publishable_key = str_of(j, "stripe_publishable_key");
    // Present when save had to leave the key in the file, or when update merged in a new one;
    // otherwise it stays empty and parsed asks the credential store.
    c.stripe_secret_key = str_of(j, "stripe_secret_key");
    c.created_at = str_of(j, "created_at");
    c.updated_at = str_of(j, "updated_at");
  }
  c.apply_rules();
  return c;
}

// Returns the name of the first field of the wrong type, "body" when the input is no object, or an
// empty string when all is well. {"price": "12"} gives "price", since text is no number here, and
// a null for a known field fails too. Unknown keys pass because update_product ignores them.
std::string invalid_product_field(const json& fields) {
  if (!fields.is_object()) return "body";
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!names_product_field(it.key())) continue;
    if (!kind_matches(product_kind(it.key()), it.value())) return it.key();
  }
  return "";
}

// The same contract as invalid_product_field, over the settings' names and kinds.
std::string invalid_config_field(const json& fields) {
  if (!fields.is_object()) return "body";
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!names_config_field(it.key())) continue;
    if (!kind_matches(config_kind(it.key()), it.value())) return it.key();
  }
  return "";
}

// ---- Files ----

CatalogLimits catalog_limits() {
  CatalogLimits limits;
  auto setting = [](const char* name) {
    // Text that is no integer, and values of zero or below, come back as 0 and leave the default
    // limit in place, so a bad setting cannot switch a limit off.
    auto v = shared::parse_int(shared::text::trim(shared::env_or(name)));
    return v && *v > 0 ? *v : 0LL;
  };
  if (auto n = setting("TOVRANE_SHOP_MAX_PRODUCTS")) limits.max_products = n;
  // The setting is in megabytes and the limit in bytes: 5 becomes 5,242,880.
  if (auto mb = setting("TOVRANE_SHOP_CATALOG_MB")) limits.max_bytes = mb * 1024 * 1024;
  return limits;
}

// Call it with the shop's lock held: the size comparison and the replacement are separate steps. A
// max_bytes of 0 means no limit.
void write_shop_file(const fs::path& path, const ordered_json& value, long long max_bytes) {
  auto text = value.dump(2, ' ', true, json::error_handler_t::replace);
  if (max_bytes > 0 && static_cast<long long>(text.size()) > max_bytes) {
    const auto current = file_version(path);
    // A file already over the limit may still be rewritten if it does not grow, so its owner can
    // shorten it step by step. With a 5 MB limit and an 8 MB file, 7 MB is written and 8.5 MB is
    // refused.
    if (!current || static_cast<long long>(text.size()) > current->size)
      throw CatalogFull(fmt::format(
          "This shop's product list would take {:.2f} MB; a shop's catalogue may take at most {} MB. Shorten "
          "descriptions or delete products first.",
          static_cast<double>(text.size()) / (1024.0 * 1024.0), max_bytes / (1024 * 1024)));
  }
  // The first write for a new shop creates its folder here.
  shared::make_folders(path.parent_path());
  shared::write_text_atomic(path, text);
}

// Reads a file that is about to be replaced. nullopt means "start from nothing": the file is
// missing, or was damaged and has been moved aside. As it may rename the file, plain reads must
// not use it.
std::optional<json> read_for_write(const fs::path& path, bool want_array) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = shared::read_text_file(path);
  if (!text) {
    move_aside(path, "not readable");
    return std::nullopt;
  }
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests
  // along with the expected outer type.
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || (want_array ? !j.is_array() : !j.is_object())) {
    move_aside(path, "not valid JSON of the expected kind");
    return std::nullopt;
  }
  return j;
}

// ---- Catalogue ----

StorefrontCatalog::StorefrontCatalog(const std::string& shop_slug)
    : slug_(_sanitize_slug(shop_slug)), path_(_shop_dir(slug_) / "products.json") {}

// The counterpart of read_for_write for views: a damaged file is logged and left where it is, and
// the shop shows an empty catalogue. A caller cannot tell that from a truly empty list, which is
// why catalog_snapshot looks again.
json StorefrontCatalog::_load_raw() const {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return json::array();
  auto text = shared::read_text_file(path_);
  json j = text ? json::parse(*text, nullptr, false) : json(nullptr);
  if (!text || j.is_discarded() || !j.is_array()) {
    log()->warn("Corrupt products.json for {}, returning empty", slug_);
    return json::array();
  }
  return j;
}

// Passing each item through from_json and to_json brings the whole file to the current set of
// fields, even when a single product changed.
void StorefrontCatalog::_save_raw(const json& list, long long max_bytes) {
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(StorefrontProduct::from_json(item).to_json());
  write_shop_file(path_, out, max_bytes);
}

namespace {

// The parsed catalogue of each products.json, kept while the file stays the same version
// (same inode, size and modification time: every write replaces the file by a rename), so
// store pages neither parse nor copy the whole catalogue on a view.
std::mutex& catalog_cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<const CatalogSnapshot>>& catalog_cache() {
  // Allocated and never destroyed, so a thread still serving a page during shutdown does not meet
  // a destroyed map.
  static auto* cache = new std::map<std::string, std::shared_ptr<const CatalogSnapshot>>;
  return *cache;
}
constexpr std::size_t kCatalogCacheShops = 256;

// Builds the lookups over one list. They hold positions in products, so that list must not be
// reordered afterwards. When two products share a slug or id, emplace keeps the first.
std::shared_ptr<CatalogSnapshot> snapshot_of(std::vector<StorefrontProduct> products) {
  auto snap = std::make_shared<CatalogSnapshot>();
  snap->products = std::move(products);
  auto published = std::make_shared<std::vector<StorefrontProduct>>();
  for (size_t i = 0; i < snap->products.size(); ++i) {
    const auto& p = snap->products[i];
    snap->by_slug.emplace(p.slug, i);
    snap->by_id.emplace(p.id, i);
    // The published products are copied into a list of their own, so published_products can hand
    // it out without filtering or copying on each view.
    if (p.published) published->push_back(p);
  }
  snap->published = std::move(published);
  return snap;
}

// Set the snapshot's version before handing it over, since lookups compare it with the file's. At
// the size limit the whole cache is dropped; that costs fresh parses and nothing more, and readers
// keep the snapshots they hold through their shared pointers.
void keep_snapshot(const fs::path& path, std::shared_ptr<const CatalogSnapshot> snap) {
  std::lock_guard<std::mutex> g(catalog_cache_mutex());
  if (catalog_cache().size() >= kCatalogCacheShops) catalog_cache().clear();
  catalog_cache()[path.string()] = std::move(snap);
}

// The snapshot of the file's current version: the kept one, else a fresh parse (kept only
// when the file did not change while it was read).
std::shared_ptr<const CatalogSnapshot> catalog_snapshot(const StorefrontCatalog& catalog, const fs::path& path) {
  // Taken before the read and compared again after it; a file replaced in between would otherwise
  // be cached under the wrong version.
  auto before = file_version(path);
  if (before) {
    std::lock_guard<std::mutex> g(catalog_cache_mutex());
    auto it = catalog_cache().find(path.string());
    if (it != catalog_cache().end() && it->second->version == before) return it->second;
  }
  std::vector<StorefrontProduct> parsed;
  auto raw = catalog._load_raw();
  for (const auto& item : raw) parsed.push_back(StorefrontProduct::from_json(item));
  // An empty result may mean an empty list or a damaged file, so just that case is parsed once
  // more to tell them apart. A missing file counts as readable: add_product may then start from an
  // empty list without moving anything aside.
  bool readable = !before || !raw.empty() || file_version(path) != before ||
                  json::parse(shared::read_text_file(path).value_or(""), nullptr, false).is_array();
  // Frees the raw JSON before the snapshot's second list and lookups are built, to keep peak
  // memory down.
  raw = nullptr;
  auto snap = snapshot_of(std::move(parsed));
  snap->version = before;
  snap->parsed = readable;
  if (before && file_version(path) == before) keep_snapshot(path, snap);
  return snap;
}

}  // namespace

// Returns a copy the caller may change freely; published_products avoids that copy.
std::vector<StorefrontProduct> StorefrontCatalog::list_products(bool published_only) const {
  auto snap = catalog_snapshot(*this, path_);
  return published_only ? *snap->published : snap->products;
}

// The pointer keeps this list alive and unchanged even if the catalogue is rewritten while a page
// is being built from it.
std::shared_ptr<const std::vector<StorefrontProduct>> StorefrontCatalog::published_products() const {
  return catalog_snapshot(*this, path_)->published;
}

// Finds unpublished products as well, as does the lookup by slug; a public page has to check
// published itself.
std::optional<StorefrontProduct> StorefrontCatalog::get_product(const std::string& product_id) const {
  auto snap = catalog_snapshot(*this, path_);
  auto it = snap->by_id.find(product_id);
  if (it == snap->by_id.end()) return std::nullopt;
  return snap->products[it->second];
}

std::optional<StorefrontProduct> StorefrontCatalog::get_product_by_slug(const std::string& slug) const {
  auto snap = catalog_snapshot(*this, path_);
  auto it = snap->by_slug.find(slug);
  if (it == snap->by_slug.end()) return std::nullopt;
  return snap->products[it->second];
}

StorefrontProduct StorefrontCatalog::add_product(StorefrontProduct product) {
  // Run first so that the slug used as the base below is never taken from an empty field without
  // its fallback to the title or id.
  product.apply_rules();
  std::string base = product.slug;
  // Taken before the snapshot, so no other holder of the lock can add a product between the slug
  // check and the write.
  auto lock = lock_shop(slug_);
  // The kept parse serves when it is the file's current version and the file was readable;
  // otherwise the file is read for a write (an unreadable one moved aside first).
  auto snap = catalog_snapshot(*this, path_);
  std::vector<StorefrontProduct> products;
  if (snap->parsed) {
    products = snap->products;
  } else {
    for (const auto& item : read_for_write(path_, true).value_or(json::array()))
      products.push_back(StorefrontProduct::from_json(item));
  }
  const auto limits = catalog_limits();
  // The new product is not in the list yet, hence >=: with a limit of 500, a shop holding 499 may
  // add one and a shop holding 500 may not.
  if (static_cast<long long>(products.size()) >= limits.max_products)
    throw CatalogFull(
        fmt::format("This shop holds {} products; a shop may hold at most {}. Delete a product "
                    "before adding another.",
                    products.size(), limits.max_products));
  // Finds a free slug by counting up: when "print" and "print-2" exist, the new product becomes
  // "print-3". The snapshot's lookup answers directly; after the fallback read there is none that
  // matches, so the list is searched.
  std::string candidate = base;
  for (int n = 2; snap->parsed ? snap->by_slug.count(candidate) > 0
                               : std::any_of(products.begin(), products.end(),
                                             [&](const StorefrontProduct& p) { return p.slug == candidate; });
       ++n)
    candidate = base + "-" + std::to_string(n);
  // The final slug is set before the product is stored and returned, so callers should use the
  // returned one for links.
  product.slug = candidate;
  // As stored: the record's own fields through from_json (the same path every stored
  // product took), so the new product reads back as the others do.
  products.push_back(StorefrontProduct::from_json(json::parse(product.to_json().dump())));
  // Each product is serialised once, for the one write.
  ordered_json out = ordered_json::array();
  for (const auto& p : products) out.push_back(p.to_json());
  write_shop_file(path_, out, limits.max_bytes);
  out = nullptr;
  // The written list is the next version's parse: no product is parsed again for the pages.
  auto next = snapshot_of(std::move(products));
  // Read while the lock is still held, so it is the version of the file just written. If it cannot
  // be read, the snapshot is not kept and the next view parses the file.
  next->version = file_version(path_);
  if (next->version) keep_snapshot(path_, next);
  log()->info("Added product {} to {}", product.id, slug_);
  return product;
}

// Returns the product as stored, or nullopt for an unknown id, in which case no list is written.
// Values are not checked here: one of the wrong type would become the field's default on saving,
// so run invalid_product_field over the updates first.
std::optional<StorefrontProduct> StorefrontCatalog::update_product(const std::string& product_id, const json& updates) {
  auto lock = lock_shop(slug_);
  json list = read_for_write(path_, true).value_or(json::array());
  for (auto& item : list) {
    auto current = StorefrontProduct::from_json(item);
    if (current.id != product_id) continue;
    json merged = json::parse(current.to_json().dump());
    if (updates.is_object()) {
      for (auto it = updates.begin(); it != updates.end(); ++it)
        if (names_product_field(it.key())) merged[it.key()] = it.value();
    }
    // Set after the merge, so a timestamp among the updates does not survive.
    merged["updated_at"] = utc_iso_now();
    // Variants given without ids get theirs now, as stored.
    merged["variants"] = json::parse(StorefrontProduct::from_json(merged).to_json()["variants"].dump());
    // item refers into list, so this assignment is what puts the change into the file saved next.
    item = merged;
    _save_raw(list, catalog_limits().max_bytes);
    log()->info("Updated product {} in {}", product_id, slug_);
    return StorefrontProduct::from_json(merged);
  }
  return std::nullopt;
}

// False means nothing was deleted and no list written: the file was missing or damaged, or no
// product had the id.
bool StorefrontCatalog::delete_product(const std::string& product_id) {
  auto lock = lock_shop(slug_);
  auto current = read_for_write(path_, true);
  if (!current) return false;
  json kept = json::array();
  // Compares the id from_json reads, as update_product does, and drops each entry that carries it,
  // including duplicates.
  for (const auto& item : *current)
    if (StorefrontProduct::from_json(item).id != product_id) kept.push_back(item);
  if (kept.size() == current->size()) return false;
  _save_raw(kept);
  log()->info("Deleted product {} from {}", product_id, slug_);
  return true;
}

// Counts unpublished products too.
size_t StorefrontCatalog::product_count() const { return catalog_snapshot(*this, path_)->products.size(); }

// Looks for the query as one phrase, ignoring case, in published products. An empty query matches
// them all. Tags are joined by spaces, so "blue sky" also matches the separate tags "blue" and
// "sky".
std::vector<StorefrontProduct> StorefrontCatalog::search(const std::string& query) const {
  auto lower = [](const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
  };
  auto q = lower(query);
  std::vector<StorefrontProduct> out;
  // list_products returned a copy, so moving matches out of it leaves the cached snapshot intact.
  for (auto& p : list_products(true)) {
    if (lower(p.title).find(q) != std::string::npos || lower(p.description).find(q) != std::string::npos ||
        lower(shared::text::join(p.tags, " ")).find(q) != std::string::npos ||
        lower(p.category).find(q) != std::string::npos)
      out.push_back(std::move(p));
  }
  return out;
}

// ---- Settings ----

StorefrontConfigManager::StorefrontConfigManager(const std::string& shop_slug)
    : slug_(_sanitize_slug(shop_slug)), path_(_shop_dir(slug_) / "config.json") {}

// An error while looking, for example on a folder that may not be entered, also reads as "does not
// exist".
bool StorefrontConfigManager::exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

StorefrontConfig StorefrontConfigManager::load() {
  // Every write replaces config.json by a rename, so one read sees one whole version of it: a
  // page view reads the file without the shop's lock (whose lock file is reached through the held
  // data folder, folder by folder). Only a file that cannot be read now (missing: the defaults are
  // written) goes through the lock.
  if (auto text = shared::read_text_file(path_)) return parsed(text);
  // load_locked looks for the file again, because another caller may have created it while this
  // one waited.
  auto lock = lock_shop(slug_);
  return load_locked();
}

// For callers that already hold the shop's lock. A missing file is created with defaults; for a
// non-ASCII slug save throws SlugError at that point, so merely opening such a name creates no
// shop.
StorefrontConfig StorefrontConfigManager::load_locked() {
  if (!exists()) {
    StorefrontConfig cfg;
    // Set before apply_rules, which would otherwise derive the slug from the default shop name.
    cfg.shop_slug = slug_;
    cfg.apply_rules();
    save(cfg);
    return cfg;
  }
  return parsed(shared::read_text_file(path_));
}

// Damaged text gives defaults in memory without writing them; the file stays until a save moves it
// aside.
StorefrontConfig StorefrontConfigManager::parsed(const std::optional<std::string>& text) const {
  StorefrontConfig cfg;
  json j = text ? json::parse(*text, nullptr, false) : json(nullptr);
  if (!text || j.is_discarded() || !j.is_object()) {
    log()->warn("Corrupt config.json for {}, returning defaults", slug_);
    cfg.shop_slug = slug_;
    cfg.apply_rules();
    return cfg;
  }
  cfg = StorefrontConfig::from_json(j);
  auto& store = web::credential_store();
  // A key found in the file wins, and the store is asked only when there is none.
  if (cfg.stripe_secret_key.empty() && store.usable()) {
    if (auto key = store.get(secret_key_name(slug_))) cfg.stripe_secret_key = *key;
  }
  return cfg;
}

// Does not take the lock, so the caller must hold it. The caller's cfg also receives the new
// updated_at.
void StorefrontConfigManager::save(StorefrontConfig& cfg) {
  // A new shop's slug must be plain ASCII, so no look-alike of another shop's can be made.
  if (!is_registrable_slug(slug_) && !exists()) throw SlugError(kLookAlikeSlug);
  cfg.updated_at = utc_iso_now();
  auto out = cfg.to_json();
  // An empty key leaves the store untouched, so saving without one does not erase a kept key. A
  // key that had stayed in the file moves to the store with the first save where the store accepts
  // it, as out does not contain it.
  if (!cfg.stripe_secret_key.empty()) {
    auto& store = web::credential_store();
    if (!(store.usable() && store.set(secret_key_name(slug_), cfg.stripe_secret_key))) {
      // Without a place to keep it, the key stays in the file rather than being lost.
      log()->warn("No credential store for the Stripe key of {}; it stays in config.json", slug_);
      out["stripe_secret_key"] = cfg.stripe_secret_key;
    }
  }
  // An unreadable file is moved aside before it is replaced.
  if (exists()) read_for_write(path_, false);
  write_shop_file(path_, out);
}

// Merges the updates over the current settings and saves. The result carries the secret key in
// memory, so pass it on through to_json. Types are not checked here; invalid_config_field does
// that.
StorefrontConfig StorefrontConfigManager::update(const json& updates) {
  auto lock = lock_shop(slug_);
  // load could ask for the lock this thread already holds and would then wait on itself.
  auto cfg = load_locked();
  json merged = json::parse(cfg.to_json().dump());
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      const auto& k = it.key();
      // The slug names the folder and the key's entry in the credential store, so it cannot change
      // through an update; the creation time is kept as well.
      if (!names_config_field(k) || k == "shop_slug" || k == "created_at") continue;
      merged[k] = it.value();
    }
  }
  // The key has to be carried over by hand because to_json left it out of merged.
  auto secret = cfg.stripe_secret_key;
  auto next = StorefrontConfig::from_json(merged);
  // No key, or an empty one, means "keep the present key"; an update therefore replaces a key but
  // cannot clear it.
  if (next.stripe_secret_key.empty()) next.stripe_secret_key = secret;
  next.shop_slug = cfg.shop_slug;
  next.created_at = cfg.created_at;
  save(next);
  return next;
}

// ---- Provisioning ----

StorefrontConfig create_storefront(const std::string& shop_name, const std::optional<std::string>& shop_slug,
                                   const std::string& artist_name, const std::string& contact_email,
                                   const std::string& tagline) {
  // An explicit slug wins over the name. A name that yields fewer than two characters, such as
  // "!", throws SlugError before anything is written.
  std::string slug = _sanitize_slug(shop_slug && !shop_slug->empty() ? *shop_slug : _slugify(shop_name));
  StorefrontConfigManager mgr(slug);
  // Covers both the check and the creation, so of two simultaneous requests for one slug the
  // second finds the first's shop. It gets those settings back and its own arguments are ignored.
  auto lock = lock_shop(slug);
  if (mgr.exists()) {
    // Released first because load may take the lock itself.
    lock.unlock();
    return mgr.load();
  }
  StorefrontConfig cfg;
  cfg.shop_name = shop_name;
  cfg.shop_slug = slug;
  cfg.contact_email = contact_email;
  cfg.tagline = !tagline.empty() ? tagline : (!artist_name.empty() ? "Original art by " + artist_name : "");
  cfg.apply_rules();
  mgr.save(cfg);
  auto products = _shop_dir(slug) / "products.json";
  std::error_code ec;
  // A products.json already in the folder, for instance where just config.json was lost, is kept.
  if (!fs::exists(products, ec)) write_shop_file(products, ordered_json::array());
  log()->info("Provisioned storefront: {} (slug={})", shop_name, slug);
  return cfg;
}

// Reads the files directly rather than through the config manager's load, which would write
// defaults for a missing file; listing creates no shop.
json list_storefronts() {
  json out = json::array();
  std::error_code ec;
  auto root = _data_root();
  if (!fs::is_directory(root, ec)) return out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.is_directory(ec) && fs::exists(e.path() / "config.json", ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to give a stable list.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    try {
      auto text = shared::read_text_file(root / name / "config.json");
      if (!text) continue;
      // Throws on malformed text; the handler below then skips this one shop and the listing goes
      // on.
      auto j = json::parse(*text);
      if (!j.is_object()) continue;
      size_t count = 0;
      // A folder whose name is no valid slug is still listed, with a count of 0. The slug reported
      // is the folder's name, whatever the file itself says.
      if (auto slug = try_slug(name)) count = StorefrontCatalog(*slug).product_count();
      out.push_back({{"shop_slug", name},
                     {"shop_name", str_of(j, "shop_name", name)},
                     {"product_count", count},
                     {"pro_tier", bool_of(j, "pro_tier", false)},
                     {"created_at", str_of(j, "created_at")}});
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

}  // namespace tovrane::storefront
