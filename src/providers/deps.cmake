# Printify's background composites and fallback print files are made with libvips.
target_link_libraries(tovrane_providers PUBLIC PkgConfig::VIPS)
# Etsy's tag alphabet is checked with ICU's character classes.
target_link_libraries(tovrane_providers PUBLIC PkgConfig::ICU)
