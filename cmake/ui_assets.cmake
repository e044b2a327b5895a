# Browser files and page templates are compiled into the program (see embed_ui_assets.cmake).
# Included after the subsystem libraries exist.
if(TARGET tovrane_app)
  file(GLOB_RECURSE TOVRANE_UI_ASSET_FILES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/static/* ${CMAKE_SOURCE_DIR}/templates/*)
  set(TOVRANE_UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets_data.cpp)
  add_custom_command(
    OUTPUT ${TOVRANE_UI_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${TOVRANE_UI_ASSETS_CPP}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui_assets.cmake
    DEPENDS ${TOVRANE_UI_ASSET_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_ui_assets.cmake
    COMMENT "Embedding static/ and templates/"
    VERBATIM)
  target_sources(tovrane_app PRIVATE ${TOVRANE_UI_ASSETS_CPP})
  set_source_files_properties(${TOVRANE_UI_ASSETS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endif()
# The upload routes live with the worker but answer through the web router, and fold
# uploaded file names with ICU.
if(TARGET tovrane_worker)
  target_link_libraries(tovrane_worker PUBLIC PkgConfig::ICU)
  if(TARGET tovrane_app)
    target_link_libraries(tovrane_worker PUBLIC tovrane_app)
  endif()
endif()
