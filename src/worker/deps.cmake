# libvips: the shrunk partner images of single-file drops.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS)
