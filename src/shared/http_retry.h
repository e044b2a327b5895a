#pragma once
// The wait a vendor asks for in its Retry-After header, for callers with a retry loop of their
// own (the shared session reads it the same way for its own retries).
#include <optional>

#include "shared/http_client.h"

namespace tovrane::shared::http {

// The wait a reply's Retry-After header asks for (seconds or an HTTP date), capped at
// kMaxRetryAfterSeconds; nullopt when the header is missing or unreadable.
std::optional<double> retry_after(const Response& resp);

// True when the request never reached the server (the host could not be resolved or the
// connection was refused), so sending it again cannot make anything twice.
bool never_sent(const Response& resp);

}  // namespace tovrane::shared::http
