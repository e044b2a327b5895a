target_link_libraries(tovrane_shared PUBLIC CURL::libcurl OpenSSL::Crypto OpenSSL::SSL PkgConfig::HTTPLIB PkgConfig::PQXX)
