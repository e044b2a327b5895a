#pragma once
// Timed retries: the providers of completed drops that failed for a reason that can pass, tried
// again on the worker loop when their time comes (failed_drops.json).
#include <cstddef>

namespace tovrane::worker {

// Tries again, on the worker loop, the providers of completed drops that failed for a reason
// that can pass (failed_drops.json): each looks the drop's products up first and makes only the
// missing ones, which join the drop's Shopify listing and collection without a second
// announcement. Returns the number of retries run.
size_t retry_failed_providers();

}  // namespace tovrane::worker
