target_link_libraries(tovrane_storefront PRIVATE PkgConfig::ICU PkgConfig::PCRE2 OpenSSL::Crypto)
# The store home page's cards are deflated once and joined into each reply's gzip stream.
pkg_check_modules(STORE_ZLIB REQUIRED IMPORTED_TARGET zlib)
target_link_libraries(tovrane_storefront PRIVATE PkgConfig::STORE_ZLIB)
