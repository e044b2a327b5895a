#pragma once
// Backblaze B2 native-API uploader. The account authorisation and the resolved bucket id are
// cached per set of credentials, so a change of keys in the settings takes effect at once and
// two accounts in one process never share an authorisation.
#include <filesystem>
#include <string>

namespace tovrane::worker {

class StorageSettings;

struct B2Credentials {
  std::string key_id, app_key, bucket_name = "gelato-prints", bucket_id, endpoint;
  static B2Credentials from(const StorageSettings& cfg);
};

// Uploads to the bucket under prefix + remote name (default: the file's base name) and returns
// the file's public B2 address. Throws StorageError.
std::string upload_to_b2(const std::filesystem::path& local_path, const B2Credentials& creds,
                         const std::string& remote_name = "", const std::string& prefix = "");

// Lower-case hex SHA-1 of a file, read in 8 MiB blocks. Throws StorageError when unreadable.
std::string file_sha1_hex(const std::filesystem::path& file);

// Forgets every cached authorisation and bucket id (tests).
void reset_b2_cache();

}  // namespace tovrane::worker
