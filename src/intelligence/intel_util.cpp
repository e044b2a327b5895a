/*
 * Turns clock times into UTC text and back, and reads JSON values and files whose shape cannot be
 * relied on. The value readers take an object as it comes and answer with a fallback, an empty
 * list or nothing when a type is wrong, so callers need no type checks first. Whole files come in
 * through read_cached_payload, which answers null for anything unusable, and read_ordered_state,
 * which tells a missing file from one it cannot read. No state is kept between calls.
 */
#include "intelligence/intel_util.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

std::string utc_iso(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing a
  // second keeps the fraction in 0..999999. One microsecond before the epoch gives secs 0 and frac
  // -1, which become -1 and 999999 and print as 23:59:59.999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string utc_now_iso() { return utc_iso(shared::clock().now()); }

namespace {

// Reads exactly n decimal digits at pos, with no sign or blanks allowed. It checks the length
// itself, so the parser can call it near the end of the text, and out is left alone on failure.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso_with_offset(const std::string& text) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.f+]](Z|±HH:MM|±HHMM|±HH)
  const std::string& s = text;
  int y, mo, d, h, mi, sec = 0;
  // The year is read first and the length tested second, so s[4] and s[7] are looked at only once
  // ten characters are known to exist.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s.size() < 16 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi)) return std::nullopt;
  size_t pos = 16;
  long long micros = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      size_t start = pos;
      long long scale = 100000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the sixth are read but add nothing, as scale has reached 0 by then: .1234567
        // gives 123456 microseconds, cut off and not rounded.
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  if (pos >= s.size()) return std::nullopt;  // no offset
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh, om = 0;
    if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size()) {
      if (!digits(s, pos, 2, om)) return std::nullopt;
      pos += 2;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // timegm would quietly carry 31 April into May, so the ranges are checked before the conversion.
  // A leap second written as 60 is refused too.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local time zone, and the offset is then taken off:
  // 00:30 at +02:00 is 120 minutes ahead, so it lands on 22:30 UTC the day before.
  long long epoch = static_cast<long long>(timegm(&tm)) - offset_min * 60LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(epoch * 1000000 + micros)));
}

double round_places(double value, int places) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even, as the stored files expect.
  char buf[64];
  // 0.125 is held exactly, so two places give 0.12, while 2.675 is held a little below its decimal
  // and gives 2.67.
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  double out = std::strtod(buf, nullptr);
  // A small negative value prints as -0.0000 and reads back as negative zero; this turns it into
  // plain zero.
  return out == 0.0 ? 0.0 : out;
}

std::string title_case_runs(const std::string& s) {
  std::string out = s;
  bool prev_alpha = false;
  for (auto& c : out) {
    bool alpha = std::isalpha(static_cast<unsigned char>(c));
    if (alpha)
      c = static_cast<char>(prev_alpha ? std::tolower(static_cast<unsigned char>(c))
                                       : std::toupper(static_cast<unsigned char>(c)));
    prev_alpha = alpha;
  }
  return out;
}

ojson count_top(const std::vector<std::string>& values, const char* name, size_t top) {
  std::vector<std::string> order;
  std::map<std::string, int> counts;
  for (const auto& v : values)
    if (counts[v]++ == 0) order.push_back(v);
  // order lists the values as first seen and the sort is stable, so ties stay in that order: b, a,
  // a, b, c with top 2 gives b 2, then a 2.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return counts[a] > counts[b]; });
  ojson out = ojson::array();
  for (size_t i = 0; i < order.size() && i < top; ++i) out.push_back({{name, order[i]}, {"count", counts[order[i]]}});
  return out;
}

std::string text_at(const ojson& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::vector<std::string> texts_of(const ojson& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> texts_at(const ojson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return texts_of(*it);
}

ojson read_cached_payload(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ojson::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("cached_at") || !j["cached_at"].is_number()) return nullptr;
  return j;
}

std::optional<double> json_number_at(const ojson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

ojson number_or_null(std::optional<double> v) { return v ? ojson(*v) : ojson(nullptr); }

double number_at(const ojson& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  double v = fallback;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    while (end && *end == ' ') ++end;
    // strtod stops at the first character it cannot use, and only spaces may follow: "12 " counts
    // as 12, while "12px" gives the fallback.
    if (s.empty() || !end || *end != '\0') return fallback;
  } else {
    return fallback;
  }
  // strtod also accepts inf and nan, which are turned away here.
  return std::isfinite(v) ? v : fallback;
}

bool list_has(const ojson& obj, const char* key, const std::string& value) {
  for (const auto& v : texts_at(obj, key))
    if (v == value) return true;
  return false;
}

std::optional<ojson> read_ordered_state(const std::filesystem::path& path, std::string* why) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  auto parsed = ojson::parse(*text, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  shared::read_json_state(path);  // keeps the bad file aside
  if (why) *why = "not valid JSON";
  return std::nullopt;
}

}  // namespace tovrane::intelligence
