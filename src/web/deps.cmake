if(TARGET PkgConfig::LIBSECRET)
  target_link_libraries(tovrane_web PRIVATE PkgConfig::LIBSECRET)
  target_compile_definitions(tovrane_web PRIVATE TOVRANE_HAVE_LIBSECRET=1)
endif()
# Static assets are compressed once (gzip and brotli) and served in that form.
pkg_check_modules(ASSET_CODECS REQUIRED IMPORTED_TARGET libbrotlienc zlib)
target_link_libraries(tovrane_web PRIVATE PkgConfig::ASSET_CODECS)
