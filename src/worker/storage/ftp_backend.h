#pragma once
// FTP or SFTP storage on the artist's own server: the remote folder (with the prefix as a
// sub-folder) is created level by level, the file stored in binary under its base name.
// Defined but not in the router's registry.
#include "worker/storage/storage_router.h"

namespace tovrane::worker {

class FTPBackend : public StorageBackend {
 public:
  std::string name() const override { return "ftp"; }
  std::string label() const override { return "FTP / SFTP (your own server)"; }
  std::vector<std::string> config_keys() const override {
    return {"FTP_HOST", "FTP_PORT", "FTP_USER", "FTP_PASS", "FTP_REMOTE_DIR", "FTP_BASE_URL", "FTP_USE_SFTP"};
  }
  bool available(const StorageSettings& c) const override;
  bool can_serve_public_url() const override { return true; }
  bool gives_public_address(const StorageSettings& c) const override { return !c.get("FTP_BASE_URL").empty(); }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions& opts) override;
};

}  // namespace tovrane::worker
