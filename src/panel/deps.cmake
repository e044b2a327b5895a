
# The panel's drop routes (uploads and products) stand on the drop pipeline and
# name its functions unqualified; the rest of the panel stands on the web platform. Each kind
# compiles as a batch of its own, so neither sees the other's names.
set_target_properties(tovrane_panel PROPERTIES UNITY_BUILD_MODE GROUP)
foreach(src ${srcs})
  if(src MATCHES "/src/panel/(product_routes|upload_routes)\\.cpp$")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP panel_drop)
  else()
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP panel_platform)
  endif()
endforeach()
