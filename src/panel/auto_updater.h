#pragma once
// The updater of the desktop program: compares the running version (version.json in the
// program's own folder) with the remote version manifest, and downloads a newer build's
// installer into the staging folder .update_staging for the user to run. Nothing here
// installs or runs the downloaded file.
//
// A download needs the manifest's SHA-256 and an https address; the file gets its final
// name only after its digest matched, and is never made executable.
#include <array>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "web/router.h"

namespace tovrane::panel::auto_updater {

inline constexpr const char* kDefaultUpdateUrl = "https://tovrane.app/version.json";
inline constexpr const char* kPublicSite = "https://tovrane.app";
inline constexpr const char* kStagingDirName = ".update_staging";
inline constexpr const char* kUnreachable = "Could not reach update server. Will retry later.";
// Largest installer accepted, whatever Content-Length says.
inline constexpr std::size_t kDefaultMaxDownloadBytes = std::size_t{2} << 30;

// The program's own folder (where version.json and the staging folder live).
std::filesystem::path program_dir();
// Points the updater at another folder and download cap (tests); an empty path restores
// the program's folder, 0 the default cap.
void set_program_dir(const std::filesystem::path& dir);
void set_max_download_bytes(std::size_t bytes);

// "v1.2" -> {1, 2, 0}; "1.2.3-beta" -> {1, 2, 0}; empty -> {0, 0, 0}.
std::array<long, 3> parse_version(const std::string& text);
bool is_newer(const std::string& candidate, const std::string& current);

std::string get_current_version();
nlohmann::json check_for_updates(bool force = false);
void invalidate_remote_cache();
nlohmann::json download_update();
nlohmann::json get_download_status();
// Waits until no download runs (tests and shutdown).
void wait_for_download();
// Resets the download state and drops the cache (tests).
void reset_for_tests();

// The routes under /api/updates and /api/version; POST routes go through `guard`.
void register_routes(web::Router& router, const std::function<web::Handler(web::Handler)>& guard);

}  // namespace tovrane::panel::auto_updater
