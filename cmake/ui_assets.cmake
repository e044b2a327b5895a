# Files compiled into the program (see embed_files.cmake). Included after the subsystem
# libraries exist.

# tovrane_embed(<target> <dirs> <header> <namespace> <table> <output name>)
function(tovrane_embed target dirs header ns table outname)
  set(globs "")
  foreach(dir IN LISTS dirs)
    list(APPEND globs ${CMAKE_SOURCE_DIR}/${dir}/*)
  endforeach()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${globs})
  set(out ${CMAKE_BINARY_DIR}/generated/${outname})
  string(REPLACE ";" "," dirs_arg "${dirs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} "-DDIRS=${dirs_arg}" -DOUTPUT=${out}
            -DHEADER=${header} -DNAMESPACE=${ns} -DTABLE=${table}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${dirs}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Browser files and page templates, served and rendered by the web application.
if(TARGET tovrane_web)
  tovrane_embed(tovrane_web "static;templates" web/ui_assets.h tovrane::web kEmbeddedAssets ui_assets_data.cpp)
endif()
# Fixed tables (calendars, product and grant tables) read through shared::static_data.
if(TARGET tovrane_shared)
  tovrane_embed(tovrane_shared "data" shared/static_data.h tovrane::shared kStaticDataFiles static_data_files.cpp)
endif()

# The upload routes fold uploaded file names with ICU.
if(TARGET tovrane_panel)
  target_link_libraries(tovrane_panel PUBLIC PkgConfig::ICU)
endif()
