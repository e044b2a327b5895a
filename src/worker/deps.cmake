# libvips: the shrunk partner images of single-file drops.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS)
# OpenCV: colour analysis and the vision image of the AI copy engine.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::OPENCV)
# Drop stages: libxlsxwriter writes the catalogue workbook; libzip and libxml2 read its pictures
# back; OpenSSL for the B2 checksum.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS PkgConfig::XLSXWRITER PkgConfig::LIBZIP PkgConfig::LIBXML2 OpenSSL::Crypto)
