#pragma once
// A cap on the size of in-memory replies, for callers that read outside sources (trend
// feeds, scraped pages). While a ScopedReplyCap lives, every request this thread makes
// through the shared HTTP session ends its transfer once the body passes the cap; the reply
// then has status 0 and the error "reply larger than <n> bytes".
#include <cstddef>

namespace tovrane::shared::http {

class ScopedReplyCap {
 public:
  explicit ScopedReplyCap(std::size_t max_bytes);  // 0: no cap
  ~ScopedReplyCap();
  ScopedReplyCap(const ScopedReplyCap&) = delete;
  ScopedReplyCap& operator=(const ScopedReplyCap&) = delete;

 private:
  std::size_t previous_;
};

// The cap in force on this thread (0: none).
std::size_t current_reply_cap();

}  // namespace tovrane::shared::http
