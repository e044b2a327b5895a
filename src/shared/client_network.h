#pragma once
// The network a client address stands for in per-client limits.
#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace tovrane::shared {

// An IPv4 address itself (also when written as an IPv4-mapped IPv6 address), an IPv6
// address's /64 (one household or host is handed a whole /64), anything else as given.
inline std::string client_network(const std::string& address) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return address;
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return text;
  }
  std::memset(bytes + 8, 0, 8);
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace tovrane::shared
