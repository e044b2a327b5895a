#pragma once
// The Insights snapshot's batch-derived parts, remembered per account and region for the
// batch they were made from: recommendation cards (with their language-model call),
// market weather, entertainment, colour alignment, the personalised feed and the niches.
// A read of the same batch with the same settings and profile costs a look at the batch
// file's stamp and the profile file; a new batch, other settings or a changed profile make
// the affected parts anew. One computation per account and region at a time, so two
// first reads of a batch make one model call.
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "intelligence/recommendation_dashboard.h"

namespace tovrane::intelligence {

using ojson = nlohmann::ordered_json;

// Each part as JSON text, written once per batch.
struct SnapshotParts {
  ojson parts;         // dashboard::snapshot_part_texts of dashboard::batch_snapshot_parts
  std::string feed;    // personalized_feed; empty when there are no signals or it failed
  std::string niches;  // niche_opportunities; empty when niche discovery failed
};

std::shared_ptr<const SnapshotParts> memoised_snapshot_parts(const dashboard::DashboardConfig& config);

// Forgets every remembered snapshot (tests and benchmarks).
void clear_snapshot_memo();
// How many times parts were made rather than remembered (tests and benchmarks).
std::size_t snapshot_memo_computations();

}  // namespace tovrane::intelligence
