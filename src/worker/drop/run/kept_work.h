#pragma once
// Kept work: what a drop that failed before any product existed had already done, kept for the
// next run of the same files.
#include <future>
#include <optional>
#include <string>

#include "worker/drop/run/drop_internal.h"

namespace tovrane::worker::run {

// A drop that fails before any product exists goes back into incoming/ and runs again later.
// What it had already done is kept for that run in drop_work/<hash of its drop id>.json beside
// the journal (a drop keeps its id while it waits in incoming/): the public addresses of its
// uploaded files, the vision analysis (kept as soon as it is made, so that a stop during the
// copy does not cost another look at the image), the copy, and the print files registered at
// the vendors, with the identity of the files they were made from. The next run of the same
// files reuses the uploads whose addresses still answer, the analysis and the copy, so that a
// provider outage does not cost an upload of the master and a model call per try. The file goes
// once the drop has products.
fs::path kept_work_path(const std::string& drop_id);

// The identity of a drop's master and preview together: "<name>:<size>:xxh3=<fingerprint>" of
// each, joined by "|". Name, size and a fingerprint of the bytes tell the same file back,
// unchanged: the name and size alone do not tell an artwork from another one exported at the
// same pixel size (uncompressed TIFFs of one size have one byte size) and copied over it with its
// time kept.
//
// The fingerprints are a full read of both files (about 0.35 s for a 600 MB master), so they are
// read on a thread of their own from the moment the drop begins, beside its first stage. The
// files are opened at once: their move into the archive does not change what is read. The names
// and sizes are known at once, and the fingerprints are waited for only where they decide
// something: kept work of the same names and sizes to compare with, or work being kept.
class FilesIdentity {
 public:
  FilesIdentity() = default;
  static FilesIdentity start(const fs::path& master, const fs::path& preview);
  // Both files could be opened (the fingerprints may still fail to read).
  bool known() const { return full_.valid(); }
  // Whether kept work of this identity may be of these files: the same names and sizes.
  bool may_match(const std::string& kept) const;
  // The whole identity, once the fingerprints are read; empty when a file could not be read.
  const std::string& get() const;

 private:
  static constexpr size_t kHashDigits = 32;  // XXH3-128 in hex
  std::string master_, preview_;
  std::shared_future<std::string> full_;
};

struct KeptWork {
  std::string drop_id;
  FilesIdentity files;         // of the master and the preview together
  json data = json::object();  // {"identity", "uploads", "analysis", "meta", "registered_files"}
  fs::path found;              // where the work was kept when it lay under another key
};

// The work an earlier try of these very files kept. Their identity is started here, once per
// drop; the drop waits for its fingerprints only when kept work of the same names and sizes is
// there. Work kept for this drop under another identity was made from other files, and goes, as
// does work of the old identities that no drop can match any more.
KeptWork load_kept_work(const std::string& drop_id, const fs::path& master, const fs::path& preview);
// Keeps `value` under `key` of the drop's kept work (a write that fails is logged, not thrown).
void save_kept_work(KeptWork& k, const char* key, const json& value);
// The drop has products: its kept work goes.
void forget_kept_work(const KeptWork& k);
// The print file an earlier try of these files registered at a provider, or null.
json kept_registered_file(const KeptWork& k, const std::string& provider);
// The uploads an earlier try of these files made, when every one of their addresses answers.
std::optional<json> reusable_uploads(const KeptWork& k);

}  // namespace tovrane::worker::run
