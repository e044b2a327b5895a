#pragma once
// The vendor stages of a drop: D (its Gelato products, made on the drop's own thread) and E (the
// threads that make its Printful and Printify products), with the registry of those threads.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker/drop/drop_outcomes.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/drop/run/drop_journal.h"
#include "worker/shopify/pending_sync.h"

namespace tovrane::worker::run {

// ---- stage D: Gelato products ----

struct StageDResult {
  long long count = 0;
  std::vector<std::string> created_templates;
  std::vector<std::string> last_tags;
  bool attempted = false;           // Gelato was asked for products
  std::vector<std::string> errors;  // "<template>: <reason>" per product not made
  bool can_pass = false;            // one of those may pass if tried again
  // Each template asked for a product: created, or failed with its reason (and whether that
  // failure may pass, so that the template alone is tried again).
  std::map<std::string, TemplateOutcome> templates;
};

// Stage D. With a journal entry, each template's progress is recorded as it happens, and the
// templates the entry already names (a drop finished after a restart) are not created again.
StageDResult stage_create_gelato_products(const DropInfo& d, const std::string& print_url,
                                          JournalEntry* journal = nullptr);
// What Gelato made of the drop.
ProviderOutcome gelato_outcome(const StageDResult& sd);

// ---- stage E: provider threads ----

// Starts a thread that wait_for_provider_threads waits for; it carries the drop's stem on.
void start_provider_thread(const std::string& name, std::function<void()> body);

// The drop's tags for another provider: stage D's last tags without Gelato's provider tags and
// without the tags that name the Gelato template they were built for (its "format:" tag and
// its name). Left in, those would make the pending sync take a Printful or Printify product
// for that Gelato format and give it the template's product type and format details.
std::vector<std::string> provider_tags(const std::vector<std::string>& last_tags, const std::string& provider);

// The provider threads of one drop and what each of them made; the drop waits for them so
// that its product count is what the providers answered, not what was asked of them.
struct DropProviders {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  ProviderOutcomes outcomes;

  void set(const std::string& key, ProviderOutcome o) {
    std::lock_guard lock(mu);
    outcomes[key] = std::move(o);
  }
  void started() {
    std::lock_guard lock(mu);
    ++running;
  }
  void finished(const std::string& key, ProviderOutcome o) {
    std::lock_guard lock(mu);
    outcomes[key] = std::move(o);
    --running;
    cv.notify_all();
  }
  ProviderOutcomes wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
    return outcomes;
  }
};
using DropProvidersPtr = std::shared_ptr<DropProviders>;

// Keeps a print file the moment its vendor registered it ({"id", "url"}); never throws.
using KeepRegisteredFile = std::function<void(const json& file)>;

// One provider's products for a drop. With `lookup_first` (a drop resumed after a stop) the
// products that already exist are found instead of made again.
// `registered` is the print file the drop registered at the vendor on an earlier try (or null);
// the outcome carries the one registered now, which `keep` has kept as soon as the vendor answered.
ProviderOutcome run_provider(const std::string& provider, const json& settings, const fs::path& image, const json& meta,
                             const std::vector<std::string>& tags, long long contribution,
                             const PendingRecordPtr& record, bool lookup_first, json registered = nullptr,
                             const KeepRegisteredFile& keep = nullptr);

// Starts a provider's thread for a drop; with a journal entry, the entry records that the
// thread started and, when it is over, that it finished.
void fire_provider(const std::string& provider, const std::string& thread_suffix, const json& settings,
                   const fs::path& image, const json& meta, const std::vector<std::string>& tags,
                   long long contribution, const PendingRecordPtr& record, const std::string& journal_id,
                   const DropProvidersPtr& drop, bool lookup_first = false, json registered = nullptr,
                   double landing_until = 0);

}  // namespace tovrane::worker::run
