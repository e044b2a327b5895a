#include "worker/drop/run/kept_work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "shared/content_hash.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"
#include "worker/disk_wait.h"
#include "worker/worker_log.h"

namespace tovrane::worker::run {
namespace {

// Work kept before identities held a fingerprint of the bytes (name, size and time only): it
// can never be matched again.
bool identity_without_content(const std::string& identity) { return identity.find(":xxh3=") == std::string::npos; }

// Removes kept work that no drop can use any more, saying why.
void discard_kept_work(const fs::path& path, const std::string& why) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    logger()->warn("Could not remove the kept drop work {}: {}", path.string(), ec.message());
  else
    logger()->info("{} - discarded the work kept in {}", why, path.filename().string());
}

// Whether an uploaded file's public address still answers (one guarded HEAD).
bool address_answers(const std::string& url) {
  shared::http::Options o;
  o.timeout = 10;
  o.max_retries = 0;
  o.guard = shared::http::account_guard(/*own_network=*/true);
  return shared::http::request("HEAD", url, o).status == 200;
}

}  // namespace

fs::path kept_work_path(const std::string& drop_id) {
  return worker_state_dir() / "drop_work" / (shared::sha256_hex(drop_id).substr(0, 16) + ".json");
}

FilesIdentity FilesIdentity::start(const fs::path& master, const fs::path& preview) {
  FilesIdentity id;
  // Closed once the fingerprint has been read (or will never be).
  struct Opened {
    int fd = -1;
    std::string prefix;  // "<name>:<size>:xxh3="
    ~Opened() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto open_file = [](const fs::path& p) {
    auto o = std::make_shared<Opened>();
    o->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (o->fd >= 0 && ::fstat(o->fd, &st) == 0)
      o->prefix = fmt::format("{}:{}:xxh3=", p.filename().string(), static_cast<long long>(st.st_size));
    return o;
  };
  auto a = open_file(master), b = open_file(preview);
  if (a->prefix.empty() || b->prefix.empty()) return id;
  id.master_ = a->prefix;
  id.preview_ = b->prefix;
  // On a thread of its own; where none can be started, read when it is first asked for.
  id.full_ = std::async(std::launch::async | std::launch::deferred, [a = std::move(a), b = std::move(b)]() mutable {
               const auto ha = shared::file_content_hash(a->fd);
               const auto hb = ha ? shared::file_content_hash(b->fd) : std::nullopt;
               std::string full = ha && hb ? a->prefix + *ha + "|" + b->prefix + *hb : std::string();
               a.reset();
               b.reset();
               return full;
             }).share();
  return id;
}

bool FilesIdentity::may_match(const std::string& kept) const {
  if (!known()) return false;
  const size_t at = master_.size() + kHashDigits;
  return kept.size() == at + 1 + preview_.size() + kHashDigits && kept.compare(0, master_.size(), master_) == 0 &&
         kept.compare(at, 1 + preview_.size(), "|" + preview_) == 0;
}

const std::string& FilesIdentity::get() const {
  static const std::string none;
  return known() ? full_.get() : none;
}

KeptWork load_kept_work(const std::string& drop_id, const fs::path& master, const fs::path& preview) {
  KeptWork k;
  k.drop_id = drop_id;
  k.files = FilesIdentity::start(master, preview);
  if (!k.files.known()) return k;
  const auto artwork = master.filename().string();
  const auto own = kept_work_path(drop_id);
  // `ours`: kept under this drop's id, so for these files or for files they replaced.
  auto take = [&](const fs::path& path, bool ours) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    json j;
    try {
      j = shared::read_json_state(path, json::object());
    } catch (const std::exception& e) {
      logger()->debug("Kept work of {} unreadable: {}", artwork, e.what());
      return false;
    }
    if (!j.is_object() || j.empty()) return false;
    const std::string identity = j.value("identity", "");
    if (k.files.may_match(identity)) {
      const std::string& mine = k.files.get();
      if (mine.empty()) return false;  // the files could not be read whole: nothing is matched or discarded
      if (identity == mine) {
        k.data = j;
        if (path == own) return true;
        // Kept under this drop's id from now on.
        fs::rename(path, own, ec);
        if (ec) k.found = path;
        return true;
      }
    }
    if (identity_without_content(identity))
      discard_kept_work(path, "Kept drop work from before it was matched by the files' content can never be used");
    else if (ours)
      discard_kept_work(path, artwork +
                                  " was replaced by other files of the same name since its earlier try: their uploads, "
                                  "analysis and copy are made again");
    return false;
  };
  // Work kept before drops had ids lies under the stem (a drop whose id is its stem keeps its
  // work there too: only that drop may discard it).
  if (take(own, true) || take(kept_work_path(master.stem().string()), false)) return k;
  // A drop the worker was stopped in the middle of comes back from the processing folder under
  // a new id: its work is found by the identity of its files.
  std::error_code ec;
  std::vector<fs::path> others;
  for (const auto& e : fs::directory_iterator(own.parent_path(), ec)) {
    const auto name = e.path().filename().string();
    if (name.rfind("retry-", 0) == 0 || e.path().extension() != ".json") continue;
    others.push_back(e.path());
  }
  for (const auto& path : others)
    if (take(path, false)) break;
  return k;
}

void save_kept_work(KeptWork& k, const char* key, const json& value) {
  const std::string& identity = k.files.get();
  if (identity.empty()) return;
  k.data["identity"] = identity;
  k.data[key] = value;
  try {
    // What is kept spares the next try a second upload, model call or print-file registration.
    write_or_wait("the work kept for the drop's next try", [&] {
      shared::make_folders(kept_work_path(k.drop_id).parent_path());
      shared::write_json_atomic(kept_work_path(k.drop_id), k.data);
    });
    // Kept under this drop's id from now on.
    if (!k.found.empty()) {
      std::error_code ec;
      fs::remove(k.found, ec);
      k.found.clear();
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not keep the work of drop {} for its next try: {}", k.drop_id, e.what());
  }
}

void forget_kept_work(const KeptWork& k) {
  std::error_code ec;
  fs::remove(kept_work_path(k.drop_id), ec);
  if (!k.found.empty()) fs::remove(k.found, ec);
}

// The print file an earlier try of these files registered at a provider, or null.
json kept_registered_file(const KeptWork& k, const std::string& provider) {
  const json files = k.data.value("registered_files", json::object());
  return files.is_object() ? files.value(provider, json()) : json();
}

std::optional<json> reusable_uploads(const KeptWork& k) {
  if (!k.data.contains("uploads") || !k.data["uploads"].is_object()) return std::nullopt;
  const json& u = k.data["uploads"];
  if (u.value("shopify_url", "").empty()) return std::nullopt;
  for (const char* key : {"print_url", "shopify_url", "printful_url"}) {
    const std::string url = u.value(key, "");
    if (!url.empty() && !address_answers(url)) return std::nullopt;
  }
  return u;
}

}  // namespace tovrane::worker::run
