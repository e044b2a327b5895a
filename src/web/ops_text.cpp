/*
 * Turns settings values and raw bytes into text and measures, cuts and repairs UTF-8, with no
 * state kept between calls. utf8_sanitize decodes each sequence in full through utf8_seq_len,
 * while utf8_length and utf8_prefix just count the bytes that are not continuation bytes. Those
 * two give true code-point counts for valid text alone, so text of unknown origin needs
 * utf8_sanitize first.
 */
#include "web/ops_text.h"

#include <openssl/evp.h>

#include <cctype>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web::ops {

std::string rstrip(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(0, e);
}

std::string value_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  // Taken before dump(), which would add quotes and escapes to the text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

bool cfg_flag(const nlohmann::json& cfg, const std::string& key, bool fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto t = lower(trim(it->get<std::string>()));
    return !(t.empty() || t == "false" || t == "0" || t == "no" || t == "off");
  }
  // An array or object counts as on when it has elements: [] is false, [0] is true.
  return !it->empty();
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8_seq_len(const std::string& s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  // Surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

std::string utf8_sanitize(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      // Skipping a single byte keeps a good character that follows a bad one; a cut-off E2 82
      // gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

size_t utf8_length(const std::string& s) {
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf8_prefix(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // This is the lead byte of character n + 1, so no character is split.
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string base64_encode(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL: 4
  // bytes need 8 + 1. The resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex_lower(const std::string& bytes) { return shared::hex_lower(bytes); }

bool is_masked_secret(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "****") return true;
  if (s.size() < 4 || s.size() > 11 || s.compare(0, 3, "...") != 0) return false;
  for (size_t i = 3; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-')) return false;
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace tovrane::web::ops
