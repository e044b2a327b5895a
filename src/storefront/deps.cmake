target_link_libraries(tovrane_storefront PRIVATE PkgConfig::ICU PkgConfig::PCRE2 OpenSSL::Crypto)
