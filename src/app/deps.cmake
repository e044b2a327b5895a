if(TARGET PkgConfig::LIBSECRET)
  target_link_libraries(tovrane_app PRIVATE PkgConfig::LIBSECRET)
  target_compile_definitions(tovrane_app PRIVATE TOVRANE_HAVE_LIBSECRET=1)
endif()
