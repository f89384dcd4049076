# The version text is taken when the program is built, not when the tree is configured:
# cmake/WriteVersion.cmake runs at every build and rewrites the generated definition only when
# the source revision changed (see there).
set(ROVUDUV_VERSION_FILE ${PROJECT_BINARY_DIR}/generated/rovuduv_version.inc)
add_custom_target(rovuduv_version_file
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${ROVUDUV_VERSION_FILE}
          -DRELEASE=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${ROVUDUV_VERSION_FILE}
  COMMENT "Checking the version text"
  VERBATIM)
