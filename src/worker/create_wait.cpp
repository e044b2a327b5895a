/*
 * Tracks sent creates whose outcome is not yet known, so that they can be looked up instead of
 * being sent twice. sent_now stamps a send with both clocks and the boot id, and landing_deadline
 * and seconds_since later turn that record back into a deadline or an age, even after a restart.
 * While a wait runs, a ShownLandingWait keeps its entry in a mutex-guarded list, which
 * create_waits turns into JSON for display.
 */
#include "worker/create_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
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
  std::string cause;    // why its fate is unknown; empty: a stop came while it was being sent
  double since = 0;     // epoch seconds
  double deadline = 0;  // steady seconds
};

// Guards g_landing_waits, which waiting threads change while create_waits reads it.
std::mutex g_landing_mu;
std::list<LandingWait> g_landing_waits;

double seconds_left(const LandingWait& w) { return std::max(0.0, w.deadline - shared::steady_seconds()); }

std::string landing_message(const LandingWait& w) {
  const auto left = seconds_left(w);
  if (!w.cause.empty())
    return fmt::format(
        "Waiting to see whether {} reached {}: {}. {} is looked up until about {:.0f}s from now; if it has not "
        "appeared by then it is not sent again now - the drop's next try looks it up first and makes it only if it "
        "is still missing, so nothing is made twice.",
        w.what, w.vendor, w.cause, w.vendor, left);
  return fmt::format(
      "Waiting to see whether {} reached {}: the worker stopped while it was being sent. {} is looked up until "
      "about {:.0f}s from now; it is made again only if it has not appeared by then, so nothing is made twice.",
      w.what, w.vendor, w.vendor, left);
}

// Holds one list entry for as long as the object lives, so a wait that ends by an exception is
// removed too. Copying is deleted because two owners would erase the same entry.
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
  // Stays valid while other waits come and go, since std::list does not move its elements.
  std::list<LandingWait>::iterator it_;
};

// The id of this boot of the machine: the steady clock counts from it.
const std::string& boot_id() {
  // Read once and kept. It is empty if the file can't be read, and the callers then fall back to
  // the wall clock.
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

}  // namespace

json sent_now(double limit) {
  return {
      {"sent_at", shared::epoch_now()}, {"steady_at", shared::steady_seconds()}, {"boot", boot_id()}, {"limit", limit}};
}

// Returns a steady-clock time, which may already have passed. With a window of 120s and a send 30s
// ago in this boot, it is now + 90.
double landing_deadline(const json& sent) {
  const auto number = [&](const char* key) -> std::optional<double> {
    if (!sent.is_object() || !sent.contains(key) || !sent[key].is_number()) return std::nullopt;
    return sent[key].get<double>();
  };
  const double limit = number("limit").value_or(static_cast<double>(shared::http::default_timeout()));
  const double window = providers::landing_window(limit);
  const double now = shared::steady_seconds();
  const auto steady_at = number("steady_at");
  // steady_at is tested first because it proves that sent is an object, which value() needs.
  if (steady_at && !boot_id().empty() && sent.value("boot", std::string()) == boot_id())
    return std::min(*steady_at + window, now + window);
  // The machine started again since (or the record is older): the wall clock is all there is.
  const double wall_now = shared::epoch_now();
  const double at = number("sent_at").value_or(wall_now);
  // Capped so that a clock set back can't stretch the wait: with a window of 120, sent_at 1000 and
  // a wall time of 1050 leave 70s, while a wall time of 900 would give 220 and is cut to 120.
  return now + std::min(at + window - wall_now, window);
}

double seconds_since(const json& sent) {
  const auto number = [&](const char* key) -> std::optional<double> {
    if (!sent.is_object() || !sent.contains(key) || !sent[key].is_number()) return std::nullopt;
    return sent[key].get<double>();
  };
  const auto steady_at = number("steady_at");
  if (steady_at && !boot_id().empty() && sent.value("boot", std::string()) == boot_id())
    return std::max(0.0, shared::steady_seconds() - *steady_at);
  // Clamped at zero for a clock set back; a record without sent_at counts as just sent.
  return std::max(0.0, shared::epoch_now() - number("sent_at").value_or(shared::epoch_now()));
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
    // Logged and listed at the first pause only, so a create found before any pause is never
    // shown.
    if (!shown) {
      LandingWait w{drop, current_drop_stem(), vendor, what, "", shared::epoch_now(), deadline};
      logger()->warn("{}", landing_message(w));
      shown.emplace(std::move(w));
    }
    wait_beat();
  });
}

void show_unanswered_creates() {
  providers::set_landing_shown([](const providers::LandingWaitShown& wait) -> std::function<void()> {
    LandingWait w{"", current_drop_stem(), wait.vendor, wait.what, wait.cause, shared::epoch_now(), wait.deadline};
    logger()->warn("{}", landing_message(w));
    // std::function needs a copyable callable, so the entry is shared; it leaves the list when the
    // last copy of the returned function is destroyed.
    auto shown = std::make_shared<ShownLandingWait>(std::move(w));
    return [shown] { wait_beat(); };
  });
}

// "until" adds the steady time left to the current wall time, so it stays right after the wall
// clock is changed.
json create_waits() {
  std::lock_guard lock(g_landing_mu);
  json out = json::array();
  for (const auto& w : g_landing_waits)
    out.push_back({{"drop", w.drop},
                   {"stem", w.stem},
                   {"vendor", w.vendor},
                   {"what", w.what},
                   {"since", w.since},
                   {"until", shared::epoch_now() + seconds_left(w)},
                   {"message", landing_message(w)}});
  return out;
}

}  // namespace tovrane::worker
