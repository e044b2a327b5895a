#pragma once
// Drops that failed before any product existed, for a reason that can pass (storage, model or
// network failure), wait in the incoming folder and are retried after a delay that doubles per
// failure (one poll interval up to an hour). Their state lives in failed_drops.json beside
// pending_sync.json, an object keyed by the drop (its drop id, made when the worker takes the
// artwork, so that two artworks of one file name never share an entry), naming the stem:
//   {"<drop id>": {"stem": "a", "failures": 2, "next_retry": "2026-12-14T08:15:02Z", "reason": "...",
//                  "files": ["a.tif", "a.jpg"]}}
// Entries written before drops had ids are keyed by the stem and carry no "stem": their key is
// both. A drop every provider refused is "held" instead of timed: {"failures": 1, "held": true, ...}.
// The control panel reads it; its Retry writes failed_drops_retry.json ({"drops": [ids]}, or
// {"stems": [...]}, which names every entry of those stems) in the same folder, which the worker
// takes on its next tick (those drops become due at once); {"dismiss": [ids]} there forgets held
// provider retries the artist dismissed.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane::worker {

std::filesystem::path failed_drops_file();
std::filesystem::path failed_drops_retry_file();

// The longest wait between two tries of a failed drop, in seconds.
inline constexpr double kFailedDropMaxDelay = 3600;

// A new drop id: 12 hexadecimal characters.
std::string new_drop_id();
// The stem an entry of failed_drops.json or drop_outcomes.json belongs to: its "stem", else its
// key (an entry written before drops had ids).
std::string entry_stem(const std::string& key, const nlohmann::json& entry);
// The id of the drop whose files these are, when it failed before and was put back into the
// incoming folder (its entry names the stem and one of the files); empty when there is none.
std::string failed_drop_id_of(const std::string& stem, const std::vector<std::string>& files);

// Records one more failure of a drop whose files were put back into the incoming folder, and
// returns the seconds until it is tried again (poll_interval * 2^(failures-1), at most an hour).
double record_failed_drop(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& files,
                          const std::string& reason, double poll_interval);

// A drop that made no product because every provider refused it for a reason that does not pass
// by itself (a 4xx answer: a template or product the provider rejects, a refused key). Run again
// unchanged it would only be refused again, after paying for its analysis once more.
struct RefusedDrop : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A drop that made no product because no print provider had an enabled template: held like a
// refused one, for the artist's Retry once a template is enabled.
struct NoTemplateDrop : RefusedDrop {
  using RefusedDrop::RefusedDrop;
};
// Records such a drop, put back into the incoming folder: it is "held" (no "next_retry") and
// waits there for the control panel's Retry instead of a timer.
void hold_failed_drop(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& files,
                      const std::string& reason);
// Forgets a failed drop (it went through, or it was set aside); a provider retry stays.
void forget_failed_drop(const std::string& drop_id);
// Takes the control panel's request, if any: the drops it names are due now, and the held
// provider retries it dismisses are forgotten. Returns how many known entries it named.
size_t take_failed_drop_retry_request();
// The stems that must not be paired yet (next_retry in the future). Entries whose files have all
// left the incoming folder are removed on the way. `incoming_names` lists the incoming folder.
std::set<std::string> failed_drops_waiting(const std::vector<std::string>& incoming_names);

// Control panel side: the artist removed files from the queue. The failed drops of the worker's
// state folder that named one of them and have no file left in `incoming` are forgotten (a file
// of that name dropped later is a new artwork, never held or timed as the old one); provider
// retries, whose artwork is archived, stay. Returns the ids forgotten. The worker and the control
// panel change the file under one lock shared by the two processes.
std::vector<std::string> forget_removed_failed_drops(const std::filesystem::path& state_dir,
                                                     const std::filesystem::path& incoming,
                                                     const std::vector<std::string>& removed);

// A drop that completed without the products of some providers, which failed for a reason that
// can pass, has those providers alone tried again with the same doubling delay (look-up first, so
// nothing is made twice). Its entry, keyed by the drop id like a failed drop, waits for no file
// in incoming/: it names the providers and carries what they need to make the drop's products:
//   {"<drop id>": {"stem": "dusk", "failures": 1, "next_retry": "...", "reason": "...", "files": [],
//                  "providers": ["printful"], "drop": {"title": ..., "archived_master": ..., ...}}}
// Providers or templates that refused the drop (an answer that does not pass by itself) are
// "held" the same way, without "next_retry": they stay on the control panel until the artist
// retries them (after changing the template or settings) or dismisses them.
// A provider that made some of the drop's products has only its failed templates tried again;
// they are named under "templates": {"gelato": ["Framed Canvas"]}.
// A retry the control panel asked for and the worker has taken is marked "retrying": true until
// it has run (the control panel shows the drop as queued meanwhile).
struct ProviderRetry {
  std::string id, stem;
  std::vector<std::string> providers;
  nlohmann::json drop;
  nlohmann::json templates = nlohmann::json::object();  // provider -> the only templates to try
  long long failures = 0;
};
// Records (or, with providers left after a try, renews) a provider retry; returns the seconds
// until it is due.
// A retry of a create whose fate was unknown waits at least `at_least` seconds.
double record_provider_retry(const std::string& drop_id, const std::string& stem,
                             const std::vector<std::string>& providers, const std::string& reason,
                             const nlohmann::json& drop, double poll_interval,
                             const nlohmann::json& templates = nlohmann::json::object(), double at_least = 0);
// Records the refused providers (and templates) of a drop as held: tried again only when the
// control panel asks.
void hold_provider_retry(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& providers,
                         const std::string& reason, const nlohmann::json& drop,
                         const nlohmann::json& templates = nlohmann::json::object());
// The provider retries that are due now (never a held one).
std::vector<ProviderRetry> due_provider_retries();
// Forgets a provider retry (every provider made its products, or none can be tried again).
void forget_provider_retry(const std::string& drop_id);
// A provider retry of the drop registered its print file at the vendor ({"id", "url"}): kept in
// the entry's "drop" under "registered_files" at once, so that the retry run again after a stop
// reuses it instead of registering the file a second time. An entry that is gone stays gone.
void note_provider_retry_file(const std::string& drop_id, const std::string& provider, const nlohmann::json& file);
// The drop whose archived master this is got its collection: a later provider retry adds its
// products to it.
void note_provider_retry_collection(const std::string& archived_master, long long collection_id);

// A short reason for the list: the first line of an error, at most 300 characters, cut between
// words (with an ellipsis) when it is longer.
std::string short_reason(const std::string& error);

}  // namespace tovrane::worker
