#pragma once
// The drop journal (drop_journal.json beside the worker's state): the drops in flight of every
// process of this data directory, for crash recovery. An entry records how far its drop got, so
// that a restart puts back a drop that made nothing yet and finishes exactly what a drop with
// products had not done.
#include <functional>
#include <string>
#include <vector>

#include "worker/drop/run/drop_internal.h"

namespace tovrane::worker::run {

// States of a journal entry: "archiving" (the moves into the archive are about to happen),
// "archived" (files archived, no product can exist yet), "products" (products may exist).
// From "products" on the entry also records the drop's progress, so that a restart finishes
// exactly what is missing: each Gelato template (its product id once the reply arrived,
// "sending" while its create may be under way, or the error it failed with), whether stage D
// is over, each provider thread ("started", "finished") and whether the drop itself is over.
// The entry leaves the journal once the drop and all its provider threads are over.
struct JournalEntry {
  std::string id;
  long long pid = 0;
  std::string source_master, source_preview, archived_master, archived_preview, state;
  std::string stage_d;  // "" (an entry without progress), "pending", "done"
  std::string title, drop_date, drop_time;
  json exif_tags = json::array(), last_tags = json::array();
  json gelato = json::object();     // template name -> {"id"} | {"sending": true} | {"failed": text}
  json providers = json::object();  // "printful" / "printify" -> "started" | "finished"
  json outcomes = json::object();   // "printful" / "printify" -> ProviderOutcome, once finished
  // Each provider thread's share of the drop's expected products, from its start on.
  json asked = json::object();  // "printful" / "printify" -> count
  // The print files earlier tries of the same files registered at the vendors, for a restart to
  // reuse as the run it finishes did.
  json registered_files = json::object();  // "printful" / "printify" -> {"id", "url"}
  // When each provider thread last sent a request that may make something at the vendor (a create
  // or a registration), with its time limit: a restart waits for it to land or run out.
  json sent = json::object();  // "printful" / "printify" -> {"sent_at", "limit"}
  // What a restart needs to finish the drop when its pending record cannot be found (a run that
  // keeps no Shopify record, or one whose record is gone): the drop's id, its DropMetadata (copy
  // and the public addresses of its print files) and its tech-spec nodes.
  std::string drop_id;
  json meta = json::object();
  json tech_specs_nodes = json::array();
  bool drop_done = false;
  json to_json() const;
  static JournalEntry from(const json& j);
};

fs::path journal_path();

// Read-modify-write of the journal under a lock shared by every process of this data directory.
// What the drop does next depends on the entry: a write that fails is waited out (disk_wait.h),
// with the locks released, and the change made again on the journal as it then stands, so
// `change` must give the same result when run again.
// `change` returns whether it changed the entries (only then is the journal written).
void with_journal(const std::function<bool(std::vector<JournalEntry>&)>& change);
// Adds the entry, or replaces the stored entry of its drop.
void journal_put(const JournalEntry& entry);
void journal_remove(const std::string& id);
// Changes the stored entry of a drop in place (other threads of the drop change other fields
// of it); an entry that is over (the drop done, no provider thread still running) is removed.
void journal_update(const std::string& id, const std::function<void(JournalEntry&)>& change);
// Whether the journal holds an entry of that id.
bool journal_has(const std::string& id);

// Puts archived files back where the drop found them (a failure before any product was made),
// so the artwork is run again instead of lying in the archive with nothing to retry it.
void unarchive(JournalEntry& entry);

}  // namespace tovrane::worker::run
