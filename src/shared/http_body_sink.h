#pragma once
// Streaming reply bodies, for callers that write large downloads themselves (checking size
// and digest as the bytes arrive). While a ScopedBodySink lives, the body of every reply
// this thread receives through the shared HTTP session goes to the sink piece by piece and
// is not kept in the reply. The sink sees the reply's status and headers with each piece;
// returning false ends the transfer (the reply then has status 0 and the error
// "transfer stopped by the receiver"). Callers set max_retries to 0 so that no retry feeds
// the sink a second body.
#include <functional>
#include <string_view>

#include "shared/http_client.h"

namespace tovrane::shared::http {

using BodySink = std::function<bool(int status, const Headers& headers, std::string_view piece)>;

class ScopedBodySink {
 public:
  explicit ScopedBodySink(BodySink sink);
  ~ScopedBodySink();
  ScopedBodySink(const ScopedBodySink&) = delete;
  ScopedBodySink& operator=(const ScopedBodySink&) = delete;

 private:
  BodySink sink_;
  const BodySink* previous_;
};

}  // namespace tovrane::shared::http
