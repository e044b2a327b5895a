#include "worker/create_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "providers/provider_module.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "worker/disk_wait.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

using json = nlohmann::json;

namespace {

struct LandingWait {
  std::string drop, stem, vendor, what;
  double since = 0, until = 0;
  bool after_stop = true;  // sent before a stop; else sent by this run, which got no answer
};

std::mutex g_landing_mu;
std::list<LandingWait> g_landing_waits;

std::string landing_message(const LandingWait& w) {
  const auto left = std::max(0.0, w.until - shared::epoch_now());
  if (!w.after_stop)
    return fmt::format(
        "Waiting to see whether {} reached {}: {} gave no answer in time. {} is looked up until about {:.0f}s from "
        "now; it is sent again only if it has not appeared by then, so nothing is made twice.",
        w.what, w.vendor, w.vendor, w.vendor, left);
  return fmt::format(
      "Waiting to see whether {} reached {}: the worker stopped while it was being sent. {} is looked up until "
      "about {:.0f}s from now; it is made again only if it has not appeared by then, so nothing is made twice.",
      w.what, w.vendor, w.vendor, left);
}

class ShownLandingWait {
 public:
  explicit ShownLandingWait(LandingWait w) {
    std::lock_guard lock(g_landing_mu);
    it_ = g_landing_waits.insert(g_landing_waits.end(), std::move(w));
  }
  ~ShownLandingWait() {
    std::lock_guard lock(g_landing_mu);
    g_landing_waits.erase(it_);
  }
  ShownLandingWait(const ShownLandingWait&) = delete;
  ShownLandingWait& operator=(const ShownLandingWait&) = delete;

 private:
  std::list<LandingWait>::iterator it_;
};

}  // namespace

json sent_now(double limit) { return {{"sent_at", shared::epoch_now()}, {"limit", limit}}; }

double landing_deadline(const json& sent) {
  const auto number = [&](const char* key) -> std::optional<double> {
    if (!sent.is_object() || !sent.contains(key) || !sent[key].is_number()) return std::nullopt;
    return sent[key].get<double>();
  };
  const double limit = number("limit").value_or(static_cast<double>(shared::http::default_timeout()));
  const double at = number("sent_at").value_or(shared::epoch_now());
  return providers::landing_deadline(at, limit);
}

bool wait_for_landing(const std::string& vendor, const std::string& what, const std::string& drop, double deadline,
                      const std::function<bool()>& look) {
  std::optional<ShownLandingWait> shown;
  const auto logged_look = [&] {
    try {
      return look();
    } catch (const std::exception& e) {
      logger()->debug("{}: look-up of {} failed ({})", vendor, what, e.what());
      throw;
    }
  };
  return providers::look_until_landed(deadline, logged_look, [&] {
    if (!shown) {
      LandingWait w{drop, current_drop_stem(), vendor, what, shared::epoch_now(), deadline};
      logger()->warn("{}", landing_message(w));
      shown.emplace(std::move(w));
    }
    wait_beat();
  });
}

void show_unanswered_creates() {
  providers::set_landing_shown([](const std::string& vendor, double deadline) -> std::function<void()> {
    LandingWait w{"", current_drop_stem(), vendor, "a request", shared::epoch_now(), deadline, false};
    auto shown = std::make_shared<ShownLandingWait>(std::move(w));
    return [shown] { wait_beat(); };
  });
}

json create_waits() {
  std::lock_guard lock(g_landing_mu);
  json out = json::array();
  for (const auto& w : g_landing_waits)
    out.push_back({{"drop", w.drop},
                   {"stem", w.stem},
                   {"vendor", w.vendor},
                   {"what", w.what},
                   {"since", w.since},
                   {"until", w.until},
                   {"message", landing_message(w)}});
  return out;
}

}  // namespace tovrane::worker
