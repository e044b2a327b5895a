#include "panel/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "panel/upload_routes.h"
#include "panel/worker_control.h"
#include "shared/clock.h"
#include "shared/tovrane_utils.h"
#include "web/app_log.h"
#include "worker/disk_wait.h"
#include "worker/worker_master.h"

namespace tovrane::panel {

using nlohmann::json;
using web::AccountScope;

namespace {

using PoolClock = std::chrono::steady_clock;

constexpr const char* kAlreadyRunning = "Worker is already running.";
// How often the supervisor looks at the running workers and the line.
constexpr auto kSupervisorPeriod = std::chrono::seconds(1);
// A signed-in request finds no work: the account's folders are not read again for this long.
constexpr auto kNoWorkRecheck = std::chrono::seconds(3);

double seconds_between(PoolClock::time_point from, PoolClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A place of a running (or starting, or stopping) account worker.
struct Place {
  enum class State { kStarting, kRunning, kStopping };
  State state = State::kStarting;
  double started_epoch = 0;       // a heartbeat written before this is an earlier worker's
  PoolClock::time_point asked{};  // the last time a start was asked for while it ran
  std::optional<PoolClock::time_point> idle_since, syncing_since;
  bool again = false;  // asked for while it stopped
};

struct Waiting {
  AccountScope account;
  bool dry_run = false;
};

// A worker being stopped for idleness, on a thread of its own (a stop may take the grace time).
struct Stop {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The drop work of an account's folders (account_work) and the advisor's daily jobs, which
// run in its worker too: a job whose window is open and whose run of today has not finished is
// work now, the next opening of a window is work timed for later.
std::atomic<bool> g_daily_jobs{true};  // WorkerPoolSettings::daily_jobs

AccountWork work_of(const AccountScope& account) {
  const auto folders = QueueFolders::of(account);
  const double now = shared::epoch_now();
  AccountWork work = account_work(folders, now);
  if (!g_daily_jobs) return work;
  const auto daily = daily_jobs_due(folders.state_dir, now);
  if (!daily.due_now.empty()) {
    if (!work.now) work.what = daily.due_now;
    work.now = true;
    work.syncs_only = false;
    work.next_due.reset();
  } else if (!work.now && daily.next_start) {
    work.next_due = work.next_due ? std::min(*work.next_due, *daily.next_start) : *daily.next_start;
  }
  return work;
}

json waiting_answer(std::size_t position) {
  return {{"ok", true}, {"queued", true}, {"queue_position", position}, {"message", waiting_message(position)}};
}

// What the running worker of the account does: its heartbeat says what it does now, its folders
// what waits for it. A worker whose heartbeat is not yet its own (it starts) or is no longer
// current (it stalls) is taken as busy and left alone.
enum class Doing {
  kBusy,     // a drop, a wait, artwork or a request to take
  kSyncing,  // only Shopify syncs that wait for listings to appear (they go on after a restart)
  kIdle,
};

Doing worker_doing(const AccountScope& account, double started_epoch) {
  auto& w = worker_controller(account);
  const auto beat = worker::current_worker_heartbeat(w.scope().base_dir);
  if (!beat.current || !beat.stats.is_object()) return Doing::kBusy;
  const auto& stats = beat.stats;
  const auto number = [&](const char* key) {
    const auto it = stats.find(key);
    return it != stats.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const auto non_empty = [&](const char* key) {
    const auto it = stats.find(key);
    return it != stats.end() && ((it->is_array() || it->is_object()) && !it->empty());
  };
  if (number("last_update") < started_epoch) return Doing::kBusy;
  if (stats.value("drop_running", json(false)) == json(true) || non_empty("drops_running") || non_empty("disk_wait") ||
      non_empty("create_waits"))
    return Doing::kBusy;
  const auto work = work_of(account);
  if (work.now && !work.syncs_only) return Doing::kBusy;
  return work.now || number("queue_depth") > 0 ? Doing::kSyncing : Doing::kIdle;
}

class Pool {
 public:
  ~Pool() { reset(); }

  json request(const AccountScope& account, WorkerAsk ask, bool dry_run) {
    const auto& key = account.key;
    auto& worker = worker_controller(account);
    bool stopping = false;  // its worker stops: asked again only for work (below)
    {
      std::lock_guard lock(mu_);
      ensure_supervisor();
      auto it = places_.find(key);
      stopping = it != places_.end() && it->second.state == Place::State::kStopping;
      if (!stopping)
        if (auto known = known_answer(key, ask)) return *known;
    }
    if (!stopping && worker.is_running()) {
      // A worker this pool did not start (one an earlier control panel left running) holds a place too.
      std::lock_guard lock(mu_);
      if (auto known = known_answer(key, ask)) return *known;
      Place place;
      place.state = Place::State::kRunning;
      place.asked = PoolClock::now();
      places_[key] = place;
      return ask == WorkerAsk::kStart ? json{{"ok", false}, {"error", kAlreadyRunning}} : json{{"ok", true}};
    }
    if (ask == WorkerAsk::kIfWork) {
      {
        std::lock_guard lock(mu_);
        auto it = no_work_until_.find(key);
        if (it != no_work_until_.end() && PoolClock::now() < it->second) return {{"ok", true}, {"idle", true}};
      }
      const auto work = work_of(account);
      if (!work.now) {
        std::lock_guard lock(mu_);
        no_work_until_[key] = PoolClock::now() + kNoWorkRecheck;
        if (work.next_due) due_[key] = *work.next_due;
        return {{"ok", true}, {"idle", true}};
      }
      web::logger()->info("The account {} has work for its worker: {}", account.fingerprint(), work.what);
    }
    {
      std::lock_guard lock(mu_);
      if (auto known = known_answer(key, ask)) return *known;
      if (places_.size() >= settings_.max_workers) {
        waiting_.push_back({account, dry_run});
        web::logger()->info("The worker of account {} waits for a free place ({} of {} taken, {} waiting)",
                            account.fingerprint(), places_.size(), settings_.max_workers, waiting_.size());
        return waiting_answer(waiting_.size());
      }
      places_[key] = starting_place();
    }
    return launch(account, dry_run);
  }

  // The next look at the account's work is not cut short by an earlier one that found none.
  void forget_no_work(const AccountScope& account) {
    std::lock_guard lock(mu_);
    no_work_until_.erase(account.key);
  }

  std::optional<std::size_t> position(const AccountScope& account) {
    std::lock_guard lock(mu_);
    return position_locked(account.key);
  }

  // The artist stopped the worker: its place is free, and it no longer waits.
  void stopped_by_artist(const AccountScope& account) {
    std::lock_guard lock(mu_);
    auto it = places_.find(account.key);
    if (it != places_.end() && it->second.state == Place::State::kRunning) places_.erase(it);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.account.key == account.key; });
    wake();
  }

  void configure(const WorkerPoolSettings& settings) {
    std::lock_guard lock(mu_);
    settings_ = settings;
    settings_.max_workers = std::max<std::size_t>(1, settings_.max_workers);
    g_daily_jobs = settings_.daily_jobs;
  }

  void stop_supervisor() {
    std::thread supervisor;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      supervisor = std::move(supervisor_);
    }
    cv_.notify_all();
    if (supervisor.joinable()) supervisor.join();
    std::vector<Stop> stops;
    {
      std::lock_guard lock(mu_);
      stops.swap(stops_);
    }
    for (auto& stop : stops) stop.thread.join();
  }

  void reset() {
    stop_supervisor();
    std::lock_guard lock(mu_);
    places_.clear();
    waiting_.clear();
    due_.clear();
    no_work_until_.clear();
    closing_ = false;
    settings_ = WorkerPoolSettings::from_env();
    g_daily_jobs = settings_.daily_jobs;
  }

 private:
  static Place starting_place() {
    Place place;
    place.started_epoch = shared::epoch_now();
    place.asked = PoolClock::now();
    return place;
  }

  // The answer for an account that has a place or waits; nothing otherwise. Under mu_.
  std::optional<json> known_answer(const std::string& key, WorkerAsk ask) {
    auto it = places_.find(key);
    if (it != places_.end()) {
      if (it->second.state == Place::State::kStopping) {
        it->second.again = true;  // it goes back in line once stopped
        return waiting_answer(waiting_.size() + 1);
      }
      it->second.asked = PoolClock::now();
      it->second.idle_since.reset();
      if (ask == WorkerAsk::kStart) return json{{"ok", false}, {"error", kAlreadyRunning}};
      return json{{"ok", true}};
    }
    if (auto pos = position_locked(key)) return waiting_answer(*pos);
    return std::nullopt;
  }

  std::optional<std::size_t> position_locked(const std::string& key) const {
    for (std::size_t i = 0; i < waiting_.size(); ++i)
      if (waiting_[i].account.key == key) return i + 1;
    return std::nullopt;
  }

  // Starts the worker of an account whose place is reserved (mu_ not held).
  json launch(const AccountScope& account, bool dry_run) {
    json result;
    try {
      result = worker_controller(account).start(dry_run);
    } catch (const std::exception& e) {
      result = {{"ok", false}, {"error", e.what()}};
    }
    std::lock_guard lock(mu_);
    auto it = places_.find(account.key);
    const bool ok = result.value("ok", false);
    const bool running = ok || result.value("error", std::string()) == kAlreadyRunning;
    if (it != places_.end()) {
      if (running) {
        it->second.state = Place::State::kRunning;
        it->second.asked = PoolClock::now();
      } else {
        places_.erase(it);
      }
    }
    if (ok) {
      due_.erase(account.key);
      no_work_until_.erase(account.key);
      web::logger()->info("Started the worker of account {} ({} of {} places taken)", account.fingerprint(),
                          places_.size(), settings_.max_workers);
    } else if (!running) {
      web::logger()->warn("The worker of account {} could not start: {}", account.fingerprint(),
                          result.value("error", std::string("unknown error")));
    }
    wake();
    return result;
  }

  // A place freed or an account in line: the supervisor looks at once. Under mu_.
  void wake() {
    woken_ = true;
    cv_.notify_all();
  }

  void ensure_supervisor() {
    if (supervisor_.joinable() || closing_) return;
    supervisor_ = std::thread([this] { supervise(); });
  }

  void supervise() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      lock.unlock();
      try {
        look_at_running();
        fill_places();
      } catch (const std::exception& e) {
        web::logger()->warn("Worker places: {}", e.what());
      }
      lock.lock();
      cv_.wait_for(lock, kSupervisorPeriod, [this] { return closing_ || woken_; });
      woken_ = false;
    }
  }

  // Forgets workers that ended and stops those that have been idle long enough.
  void look_at_running() {
    std::vector<std::pair<std::string, double>> running;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, place] : places_)
        if (place.state == Place::State::kRunning) running.emplace_back(key, place.started_epoch);
    }
    for (const auto& [key, started_epoch] : running) {
      const AccountScope account{key};
      if (!worker_controller(account).is_running()) {
        std::lock_guard lock(mu_);
        auto it = places_.find(key);
        if (it != places_.end() && it->second.state == Place::State::kRunning) {
          places_.erase(it);
          web::logger()->info("The worker of account {} has ended; its place is free", account.fingerprint());
        }
        continue;
      }
      const auto looked = PoolClock::now();
      const Doing doing = worker_doing(account, started_epoch);
      std::lock_guard lock(mu_);
      auto it = places_.find(key);
      if (it == places_.end() || it->second.state != Place::State::kRunning) continue;
      auto& place = it->second;
      // A start asked for while the folders were read may have brought work they did not show.
      if (doing == Doing::kBusy || place.asked >= looked) {
        place.idle_since.reset();
        place.syncing_since.reset();
        continue;
      }
      std::string why;
      if (doing == Doing::kSyncing) {
        // Syncs that wait for listings hold the place while nobody waits for it; with accounts in
        // line, the worker gives way after a turn and its account goes to the back of the line.
        place.idle_since.reset();
        if (!place.syncing_since) place.syncing_since = looked;
        const double syncing = seconds_between(*place.syncing_since, looked);
        if (waiting_.empty() || syncing < settings_.idle_seconds) continue;
        why = fmt::format("only Shopify syncs to wait for, for {:.0f} s, while others wait", syncing);
      } else {
        place.syncing_since.reset();
        if (!place.idle_since) {
          place.idle_since = looked;
          continue;
        }
        const double idle = seconds_between(*place.idle_since, looked);
        const double limit =
            waiting_.empty() ? settings_.idle_seconds : std::min(settings_.idle_seconds, settings_.give_way_seconds);
        if (idle < limit) continue;
        why = fmt::format("nothing to do for {:.0f} s{}", idle, waiting_.empty() ? "" : " while others wait");
      }
      place.state = Place::State::kStopping;
      place.again = false;
      web::logger()->info("Stopping the worker of account {}: {}", account.fingerprint(), why);
      auto done = std::make_shared<std::atomic<bool>>(false);
      stops_.push_back({std::thread([this, account, done] {
                          stop_idle(account);
                          *done = true;
                        }),
                        done});
    }
  }

  void stop_idle(const AccountScope& account) {
    auto result = worker_controller(account).stop();
    if (!result.value("ok", false))
      web::logger()->warn("The idle worker of account {} did not stop: {}", account.fingerprint(),
                          result.value("error", std::string()));
    const auto work = work_of(account);
    std::lock_guard lock(mu_);
    auto it = places_.find(account.key);
    const bool again = it != places_.end() && it->second.again;
    if (it != places_.end()) places_.erase(it);
    if ((again || work.now) && !position_locked(account.key)) {
      waiting_.push_back({account, false});
    } else if (work.next_due) {
      due_[account.key] = *work.next_due;
    }
    wake();
  }

  // Accounts whose timed retry has come join the line; free places go to the line in order.
  void fill_places() {
    std::unique_lock lock(mu_);
    for (auto it = stops_.begin(); it != stops_.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has ended: joining does not wait
      it = stops_.erase(it);
    }
    const double now = shared::epoch_now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      if (!places_.count(it->first) && !position_locked(it->first))
        waiting_.push_back({AccountScope{it->first}, false});
      it = due_.erase(it);
    }
    while (!closing_ && places_.size() < settings_.max_workers && !waiting_.empty()) {
      const Waiting next = waiting_.front();
      waiting_.pop_front();
      if (places_.count(next.account.key)) continue;
      places_[next.account.key] = starting_place();
      lock.unlock();
      launch(next.account, next.dry_run);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  WorkerPoolSettings settings_ = WorkerPoolSettings::from_env();
  std::map<std::string, Place> places_;
  std::deque<Waiting> waiting_;
  std::map<std::string, double> due_;  // an account's retry timed for later (epoch), its worker stopped
  std::map<std::string, PoolClock::time_point> no_work_until_;
  std::thread supervisor_;
  std::vector<Stop> stops_;
  bool closing_ = false;
  bool woken_ = false;
};

Pool& pool() {
  static auto* p = new Pool();  // lives as long as the process
  return *p;
}

std::optional<double> positive_setting(const char* name) {
  const auto text = shared::env_or(name);
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  web::logger()->warn("{}={} is not a positive number; the default is used", name, text);
  return std::nullopt;
}

}  // namespace

DailyJobsDue daily_jobs_due(const std::filesystem::path& state_dir, double now) {
  struct Job {
    const char* name;
    const char* run_file;
    bool (*window)(const std::tm&);
  };
  static const Job jobs[] = {
      {"the nightly shipping check", worker::kShippingMonitorRunFile, worker::shipping_monitor_window},
      {"the morning brief", worker::kMorningBriefRunFile, worker::morning_brief_window},
  };
  const auto local_of = [](double epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
  };
  const auto date_of = [](const std::tm& local) {
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string(date);
  };
  DailyJobsDue out;
  const std::tm today = local_of(now);
  for (const auto& job : jobs) {
    if (job.window(today)) {
      // The worker's own rule: today's run is done once it has finished (with or without error).
      json run;
      try {
        run = shared::read_json_state(state_dir / job.run_file, json::object());
      } catch (const std::exception&) {
        run = json::object();
      }
      const bool finished = run.is_object() && run.value("date", json("")) == date_of(today) &&
                            run.contains("finished_at") && !run["finished_at"].is_null();
      if (!finished && out.due_now.empty()) out.due_now = job.name;
      if (!finished) continue;
    }
    // The next opening: windows open on a quarter hour, so the quarters of the next two days tell it.
    double at = std::floor(now / 900.0) * 900.0 + 900.0;
    for (int quarter = 0; quarter < 2 * 24 * 4; ++quarter, at += 900.0) {
      const std::tm local = local_of(at);
      if (job.window(local) && !job.window(local_of(at - 900.0))) {
        out.next_start = out.next_start ? std::min(*out.next_start, at) : at;
        break;
      }
    }
  }
  return out;
}

WorkerPoolSettings WorkerPoolSettings::from_env() {
  WorkerPoolSettings s;
  if (auto n = positive_setting("TOVRANE_MAX_ACCOUNT_WORKERS"))
    s.max_workers = std::max<std::size_t>(1, static_cast<std::size_t>(*n));
  if (auto idle = positive_setting("TOVRANE_WORKER_IDLE_SECONDS")) s.idle_seconds = *idle;
  return s;
}

std::string waiting_message(std::size_t position) {
  const std::size_t ahead = position > 0 ? position - 1 : 0;
  return "Waiting for a free worker" +
         (ahead == 0 ? std::string(": yours is next") : ": " + std::to_string(ahead) + " ahead of yours") +
         ". Your drops start by themselves as soon as one is free.";
}

json request_account_worker(const AccountScope& account, WorkerAsk ask, bool dry_run) {
  if (!account.has_account()) return worker_controller(account).start(dry_run);
  return pool().request(account, ask, dry_run);
}

void account_has_new_work(const AccountScope& account) {
  if (!account.has_account()) return;
  try {
    if (!web::is_configured(web::load_config(account))) return;
    pool().forget_no_work(account);
    pool().request(account, WorkerAsk::kIfWork, false);
  } catch (const std::exception& e) {
    web::logger()->warn("The worker of account {} could not be asked to start: {}", account.fingerprint(), e.what());
  }
}

std::optional<std::size_t> worker_queue_position(const AccountScope& account) {
  if (!account.has_account()) return std::nullopt;
  return pool().position(account);
}

void account_worker_stopped(const AccountScope& account) {
  if (account.has_account()) pool().stopped_by_artist(account);
}

void stop_worker_pool() { pool().stop_supervisor(); }

void set_worker_pool_settings(const WorkerPoolSettings& settings) { pool().configure(settings); }

void reset_worker_pool() { pool().reset(); }

}  // namespace tovrane::panel
