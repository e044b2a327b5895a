# Niche discovery lower-cases signal text with ICU and hashes with OpenSSL's MD5; the drop
# calendar dates Hanukkah with ICU's Hebrew calendar.
target_link_libraries(tovrane_intelligence PUBLIC PkgConfig::ICU OpenSSL::Crypto)
