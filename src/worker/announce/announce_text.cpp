/*
 * Text helpers for the announcement posters: length limits on UTF-8 text, capitalisation,
 * trimming, secret removal and reading JSON members as text. Counting and cutting share one rule,
 * that a code point is counted at its lead byte, so a limit checked with one agrees with the cut
 * made by the other. The helpers keep no state between calls.
 */
#include "worker/announce/announce_text.h"

#include <algorithm>
#include <cctype>

namespace tovrane::worker::announce {

namespace {
// Every UTF-8 byte after a lead byte has the form 10xxxxxx, so the top two bits tell it from a
// lead byte or ASCII.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string utf8_prefix(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls at the lead byte of code point n + 1: for "éa" and n = 1 that is byte 2, so
    // both bytes of é stay.
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_word = false;
  for (unsigned char c : text) {
    bool letter = std::isalpha(c) || c >= 0x80;
    if (!letter) {
      in_word = false;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c < 0x80) c = static_cast<unsigned char>(in_word ? std::tolower(c) : std::toupper(c));
    out.push_back(static_cast<char>(c));
    in_word = true;
  }
  return out;
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string rtrim(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(0, e));
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes after the three asterisks just written, so a secret made of asterisks
  // cannot match its own replacement and loop forever.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

std::string json_text(const nlohmann::json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool is_timeout_error(const std::string& error_text) {
  std::string lower = to_lower(error_text);
  return lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
}

}  // namespace tovrane::worker::announce
