#pragma once
// Microsoft OneDrive storage through Microsoft Graph: one PUT for small files, an upload session
// in chunks for larger ones, then an anonymous view link. Defined but not in the router's registry.
#include <cstdint>

#include "worker/storage/storage_router.h"

namespace tovrane::worker {

// Files up to this size go by one PUT; larger ones through an upload session.
constexpr std::uintmax_t kOneDriveSimpleMaxBytes = 4194304;
// Bytes per PUT of an upload session (a multiple of 320 KiB, as Graph requires).
constexpr std::uintmax_t kOneDriveChunkBytes = 10485760;

class OneDriveBackend : public StorageBackend {
 public:
  std::string name() const override { return "onedrive"; }
  std::string label() const override { return "Microsoft OneDrive (your OneDrive)"; }
  std::vector<std::string> config_keys() const override {
    return {"ONEDRIVE_CLIENT_ID", "ONEDRIVE_CLIENT_SECRET", "ONEDRIVE_REFRESH_TOKEN"};
  }
  bool available(const StorageSettings& c) const override;
  bool can_serve_public_url() const override { return true; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions& opts) override;
};

}  // namespace tovrane::worker
