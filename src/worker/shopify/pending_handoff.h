#pragma once
// One writer for the worker's shared state files. The drop worker owns pending_sync.json and
// title_cache.json; every other process that runs drops (the web process's batch and
// catalogue runs, a one-shot catalogue worker) hands its pending records and new titles to
// the owner through inbox folders beside those files instead of writing them. The owner takes
// them in on every tick, so no record is lost to a second writer, and it remembers the
// records that left its queue, so a late hand-off never brings a finished or dismissed drop
// back. The files live in the state folder of the account the run belongs to (the Shopify
// settings' state folder when a run sets one, else the data directory).
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "worker/shopify/pending_sync.h"

namespace tovrane::worker {

enum class QueueRole { owner, hand_off };
// The role of this process (owner unless set; the program's roles set it at start).
void set_queue_role(QueueRole role);
QueueRole queue_role();
bool pending_queue_hands_off();

// The state folder of the current scope and the two inbox folders in it.
std::filesystem::path state_folder();
std::filesystem::path pending_inbox_dir();
std::filesystem::path title_inbox_dir();

// Identity of a drop's record across processes: its title, archived master and source file.
std::string pending_record_key(const PendingArtworkSync& record);

// Hand-off side: these records were read from the owner's file. They stay the owner's: only
// what this process changes in them is handed off, never the state it read.
void note_records_read(const std::vector<PendingRecordPtr>& records);
// Hand-off side (called by save_pending_queue with the queue lock held): writes every record
// that changed since it was last handed off (or read), and a removal note for records this
// process handed off and then dropped from its queue. Each file after a record's first carries
// the version the owner already has as its base, and the owner takes only the fields changed
// since then. Returns false when a file could not be written.
bool hand_off_pending_queue();
// Hand-off side: passes titles this process has not handed off yet.
void hand_off_titles(const std::set<std::string>& titles);

// Owner side, once per tick: takes the handed-off records into the queue (a queued record of
// the same drop gets the drop stages' fields the other process changed, its sync progress
// stays) and applies removal notes; saves the queue when anything changed. Returns the number
// of records taken in.
size_t adopt_handed_off_records();
// Recovery of drops whose process died mid-drop: their records may still wait in the inbox, never
// taken in by the owner. The owner takes in every handed-off record, as its next tick would; a
// process that hands off takes in, as its own, the records of these drops only (by archived
// master), with what the dead process changed in a record it had read from the owner's file.
// Returns the number of records taken in.
size_t take_in_handed_off_records_of(const std::set<std::string>& archived_masters);
// Whether the record's drop left the owner's queue for good (complete, timed out, dismissed).
bool pending_record_finished(const PendingArtworkSync& record);
// Owner side: adds handed-off titles to the title cache. Returns how many were handed in.
size_t adopt_handed_off_titles();
// Owner side: these records left the queue for good (complete, timed out, dismissed).
void mark_records_finished(const std::vector<PendingRecordPtr>& records);
// Owner side: a record that left the queue is back in it (Retry Sync of an unfinished drop).
void unmark_record_finished(const PendingArtworkSync& record);

// Test support: forget what this process has handed off and which records finished.
void reset_handoff_state();

}  // namespace tovrane::worker
