#pragma once
// The drop announcements fired by the pending Shopify sync: the social networks and Discord,
// each at most once per drop, each on its own thread so the worker loop never waits on them.
//
// Once-only: the announcement is entered in announcements.json, then the record's flag is set
// and the queue saved, before a thread starts; a write that fails is waited out (disk_wait.h)
// and nothing is posted meanwhile. Progress
// inside an announcement is kept per platform in announcements.json beside the queue file:
// a platform is marked before its first request and again with its result, so after a stop
// the platforms that had not started are posted by the next worker, the ones caught in the
// middle are logged and never repeated, and no platform is ever posted twice. A Discord post
// that Discord refused past its retry budget stays in the journal and a later tick posts it,
// the wait doubling per refusal; after ten refusals it is kept as a failed announcement the
// control panel shows.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "worker/shopify/pending_sync.h"

namespace tovrane::worker {

// Starts the social announcement of a drop (thread "social_<title>"); returns at once.
void _fire_social_publish(const PendingRecordPtr& record);
// Starts the Discord announcement of a drop (thread "discord_<title>"); returns at once.
void _fire_discord_post(const PendingRecordPtr& record);
// A social announcement for a caller without a pending record; keeps no once-only flag.
void _fire_social_publish_direct(const nlohmann::json& metadata, const std::string& preview_path,
                                 const std::string& preview_url, const std::string& product_url);

// The summary the Discord poster shows, for a record and the shop host ("" when unknown).
nlohmann::json drop_result_for(const PendingArtworkSync& record, const std::string& store);

std::filesystem::path announcement_journal_file();
// Once per worker: logs the platforms an earlier worker left in the middle (never repeated)
// and posts the ones it had not started.
void resume_unfinished_announcements();
// Every tick: posts the Discord announcements that Discord refused earlier (kept in the
// journal, the outbox) once their wait is over.
void post_due_announcements();
// The Discord posts given up after Discord refused them kOutboxMaxRefusals times (each
// {"id", "kind", "title", "reason", "refusals", "failed_at"}), from the journal in a state folder.
nlohmann::json failed_announcements(const std::filesystem::path& state_dir);
// Waits (up to the timeout, in real seconds) until no announcement thread runs; true when idle.
bool wait_for_announcements(double timeout_seconds);
// "<title>: <platform>" of every platform not yet finished (for the stop log).
std::vector<std::string> unfinished_announcements();
// Logs unfinished_announcements() as a warning (the worker's stop path).
void log_unfinished_announcements();

}  // namespace tovrane::worker
