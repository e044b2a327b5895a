#pragma once
// WebDAV storage (Nextcloud, ownCloud, a NAS): the folder is created when missing, the file PUT
// into it. Defined but not in the router's registry.
#include "worker/storage/storage_router.h"

namespace tovrane::worker {

class WebDAVBackend : public StorageBackend {
 public:
  std::string name() const override { return "webdav"; }
  std::string label() const override { return "WebDAV (Nextcloud, Owncloud, NAS)"; }
  std::vector<std::string> config_keys() const override {
    return {"WEBDAV_URL", "WEBDAV_USER", "WEBDAV_PASS", "WEBDAV_BASE_URL"};
  }
  bool available(const StorageSettings& c) const override;
  bool can_serve_public_url() const override { return true; }
  bool gives_public_address(const StorageSettings& c) const override { return !c.get("WEBDAV_BASE_URL").empty(); }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions& opts) override;
};

}  // namespace tovrane::worker
