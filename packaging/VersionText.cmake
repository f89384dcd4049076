# rovuduv_version_parts(<version file> <prefix>) reads the program's version text,
# "1.0-20261216114449806-c4ab51c3ce", from the generated definition and sets <prefix>_RELEASE
# (1.0), <prefix>_STAMP (the 17-digit UTC build time), <prefix>_REVISION (c4ab51c3ce) and
# <prefix>_DEB, the package version 1.0+20261216114449806.c4ab51c3ce, which sorts by build time.
macro(rovuduv_version_parts file prefix)
  file(STRINGS "${file}" _rovuduv_line REGEX "ROVUDUV_VERSION")
  if(NOT _rovuduv_line MATCHES "\"([0-9.]+)-([0-9]+)-([0-9a-f]+)\"")
    message(FATAL_ERROR "no version text in ${file}")
  endif()
  set(${prefix}_RELEASE "${CMAKE_MATCH_1}")
  set(${prefix}_STAMP "${CMAKE_MATCH_2}")
  set(${prefix}_REVISION "${CMAKE_MATCH_3}")
  set(${prefix}_DEB "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
endmacro()
