# Read by cpack: the package's version follows the version text of the program it packs.
# 1.0-20261216114449806-c4ab51c3ce becomes 1.0+20261216114449806.c4ab51c3ce, so that Debian
# versions sort by build time.
file(STRINGS "${CPACK_ROVUDUV_VERSION_FILE}" _line REGEX "ROVUDUV_VERSION")
if(NOT _line MATCHES "\"([0-9.]+)-([0-9]+)-([0-9a-f]+)\"")
  message(FATAL_ERROR "no version text in ${CPACK_ROVUDUV_VERSION_FILE}")
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
