target_link_libraries(tovrane_shared PUBLIC CURL::libcurl OpenSSL::Crypto OpenSSL::SSL PkgConfig::HTTPLIB PkgConfig::PQXX)
target_link_libraries(tovrane_shared PUBLIC PkgConfig::LIBZIP PkgConfig::LIBXML2)
target_link_libraries(tovrane_shared PUBLIC PkgConfig::LIBCBOR)
# Fingerprints of artwork files (content_hash).
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
target_link_libraries(tovrane_shared PRIVATE PkgConfig::XXHASH)
# libvips is started in one place (vips_start), its code generator off.
target_link_libraries(tovrane_shared PRIVATE PkgConfig::VIPS)
