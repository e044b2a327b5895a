/*
 * Holds the slug function of a drop, which works on bytes and gives plain ASCII.
 */
#include "worker/drop_stages.h"

#include <stdexcept>

namespace tovrane::worker {

void process_image(const std::filesystem::path&, const std::filesystem::path&) {
  throw std::runtime_error("drop stages not built yet");
}

std::string slugify(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  auto e = text.find_last_not_of(" \t\r\n\f\v");
  std::string out;
  if (b != std::string::npos) {
    for (size_t i = b; i <= e; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      // Bytes outside a-z and 0-9 share one dash with their neighbours, including the bytes of a
      // UTF-8 letter: "Café Noir" gives "caf-noir".
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        out += static_cast<char>(c);
      else if (out.empty() || out.back() != '-')
        out += '-';
    }
  }
  auto first = out.find_first_not_of('-');
  // Text without a usable character, such as "!!!", gives an empty slug.
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return out.substr(0, 255);
}

}  // namespace tovrane::worker
