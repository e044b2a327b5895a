# Etsy result counts are read with PCRE2 (match limits on outside text); topics are
# normalised with ICU; RSS feeds are parsed with libxml2 (through tovrane_shared).
target_link_libraries(tovrane_trends PUBLIC PkgConfig::PCRE2 PkgConfig::ICU)
