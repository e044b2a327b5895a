#pragma once
// Public-data payloads computed in the background (Business Weather, the expanded
// indicators): a request never waits on a dozen outside calls. It answers the fresh cached
// payload at once; otherwise it starts the computation (or joins the running one), waits
// a short bound, and answers the result, else the last cached payload marked `refreshing`
// with the job's `progress`, else 202 {"ok": false, "pending": true, "progress", "error"}.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/job_runner.h"

namespace tovrane::intelligence {

using ojson = nlohmann::ordered_json;

// How long a route waits for its job before it answers with progress: the setting
// TOVRANE_JOB_WAIT_MS (milliseconds, read once), else 8 s.
std::chrono::milliseconds payload_job_wait_bound();

struct PayloadJob {
  std::string kind;                                    // job kind; one job per installation
  std::function<ojson()> read_fresh;                   // the fresh cached payload, or null
  std::function<ojson()> read_last;                    // the cached payload of any age, or null
  std::function<ojson(shared::JobProgress&)> compute;  // the payload (written to the cache)
  std::string fetching;                                // what is fetched ("Fetching economic indicators")
};

struct PayloadAnswer {
  int status = 200;
  bool pending = false;  // 202: nothing to show yet
  ojson body;            // the payload, or the pending answer
};

// `refresh` skips the fresh cache and starts a forced computation unless one runs already,
// which it joins; a plain read also joins a running computation. A computation that throws throws its text here.
PayloadAnswer answer_payload_job(const PayloadJob& job, bool refresh, std::chrono::milliseconds bound);

}  // namespace tovrane::intelligence
