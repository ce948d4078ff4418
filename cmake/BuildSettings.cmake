# Keys and host names that the client and the peer must agree on. One definition each; the values
# below are this project's own defaults and can be overridden at configure time.
set(LINKGAUGE_SESSION_KEY "82d5828548aef05536fa13341a9c1bdde13dec0e726c7e8d7549ae97807024ec"
    CACHE STRING "64 hex digits mixed into the command encryptor's session key")
set(LINKGAUGE_LEGACY_HASH_SUFFIX "lg7q" CACHE STRING "4-character suffix of the legacy result hash")
set(LINKGAUGE_CONFIG_HOST "config.linkgauge.example" CACHE STRING "Host of the configuration service")
set(LINKGAUGE_WEB_HOST "www.linkgauge.example" CACHE STRING "The maker's public web host")
set(LINKGAUGE_RESULT_HOST "results.linkgauge.example" CACHE STRING "Host of the result service")

if(NOT LINKGAUGE_SESSION_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "LINKGAUGE_SESSION_KEY must be hexadecimal")
endif()
string(LENGTH "${LINKGAUGE_SESSION_KEY}" _lg_key_len)
if(NOT _lg_key_len EQUAL 64)
  message(FATAL_ERROR "LINKGAUGE_SESSION_KEY must be 64 hex digits")
endif()
string(LENGTH "${LINKGAUGE_LEGACY_HASH_SUFFIX}" _lg_suffix_len)
if(NOT _lg_suffix_len EQUAL 4)
  message(FATAL_ERROR "LINKGAUGE_LEGACY_HASH_SUFFIX must be 4 characters")
endif()

# The key as a C array initialiser: 0x82, 0xd5, ...
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," LINKGAUGE_SESSION_KEY_BYTES "${LINKGAUGE_SESSION_KEY}")

set(LINKGAUGE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${LINKGAUGE_GENERATED_DIR}/BuildSettings.h @ONLY)
