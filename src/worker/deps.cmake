# libvips: the shrunk partner images of single-file drops.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS)
# OpenCV: colour analysis and the vision image of the AI copy engine.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::OPENCV)
# Drop stages: libxlsxwriter writes the catalogue workbook; libzip and libxml2 read its pictures
# back; OpenSSL for the B2 checksum.
target_link_libraries(tovrane_worker PUBLIC PkgConfig::VIPS PkgConfig::XLSXWRITER PkgConfig::LIBZIP PkgConfig::LIBXML2 OpenSSL::Crypto)
# Voice trainer: poppler-cpp reads PDF writing samples when it is installed.
if(TARGET PkgConfig::POPPLER)
  target_link_libraries(tovrane_worker PRIVATE PkgConfig::POPPLER)
  target_compile_definitions(tovrane_worker PRIVATE TOVRANE_HAVE_POPPLER=1)
endif()
# libtiff: thumbnails of large strip TIFF masters read a row at a time.
target_link_libraries(tovrane_worker PRIVATE PkgConfig::LIBTIFF)
# libdeflate: the print PNG's bands deflated faster than zlib at the same level.
target_link_libraries(tovrane_worker PRIVATE PkgConfig::LIBDEFLATE)
