#pragma once
// Recovery: drops that a stop interrupted, found in the drop journal at the worker's start and,
// now and then, those of other processes that died mid-drop. A drop that made nothing yet goes
// back to run again; a drop with products is finished from its journal entry and pending record.
#include <cstddef>
#include <filesystem>

namespace tovrane::worker {

// Worker start-up, after the pending queue is loaded: drops that a crash interrupted are put
// back into the incoming folder when no product can have been made yet, and reported when
// products may exist without a pending record. Returns the number of interrupted drops found.
// With `of_dead_runs_only` (a running worker, now and then), only the drops of other processes
// that died mid-drop (a catalogue or batch run killed or crashed) are taken up.
size_t recover_interrupted_drops(bool of_dead_runs_only = false);

// A catalogue run of `folder` started again (a batch item resumed after its run died) counts as
// its own the drops of that folder which another process took up meanwhile (a worker that found
// the run dead): it waits while that process still finishes them (and takes up one whose process
// died in turn), then adds what each made, by its outcome, to this run's products. Returns how
// many such drops it counted.
size_t count_drops_taken_up_for(const std::filesystem::path& folder);

}  // namespace tovrane::worker
