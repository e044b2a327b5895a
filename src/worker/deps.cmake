# libvips: the shrunk partner images of single-file drops.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS)
# OpenCV: colour analysis and the vision image of the AI copy engine.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::OPENCV)
