set(TOVRANE_ALL_LIBS "")

# tovrane_subsystem(<folder>): static library tovrane_<folder> from every source in src/<folder> and its sub-folders.
function(tovrane_subsystem sub)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${sub}/*.cpp)
  # The batch command line is a program of its own (tovrane-batch), not part of a library.
  list(FILTER srcs EXCLUDE REGEX "/src/roles/batch_cli\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(tovrane_${sub} STATIC ${srcs})
  target_include_directories(tovrane_${sub} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tovrane_${sub} PUBLIC
    nlohmann_json::nlohmann_json PkgConfig::SPDLOG Threads::Threads)
  # One precompiled header for every library: each library compiles as one or two batches, so a
  # header of its own cost more to build than it saved. Sharing it needs identical flags, hence
  # -pthread everywhere (the image libraries add it through pkg-config; it defines _REENTRANT).
  target_compile_options(tovrane_${sub} PUBLIC -pthread)
  if(TARGET tovrane_shared AND NOT sub STREQUAL "shared")
    target_precompile_headers(tovrane_${sub} REUSE_FROM tovrane_shared)
  else()
    target_precompile_headers(tovrane_${sub} PRIVATE ${TOVRANE_PCH_HEADERS})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${sub}/deps.cmake)
    include(${CMAKE_SOURCE_DIR}/src/${sub}/deps.cmake)
  endif()
  set(TOVRANE_ALL_LIBS ${TOVRANE_ALL_LIBS} tovrane_${sub} PARENT_SCOPE)
endfunction()

# tovrane_link(<folder> <folders it uses>...): link subsystem libraries that exist.
function(tovrane_link sub)
  if(NOT TARGET tovrane_${sub})
    return()
  endif()
  foreach(dep ${ARGN})
    if(TARGET tovrane_${dep})
      target_link_libraries(tovrane_${sub} PUBLIC tovrane_${dep})
    endif()
  endforeach()
endfunction()
