# The version text is fixed when the tree is configured: "1.0", the UTC build time to the
# millisecond (17 digits) and the first ten hexadecimal digits of the source revision.
string(TIMESTAMP _stamp "%Y%m%d%H%M%S%f" UTC)
string(SUBSTRING "${_stamp}" 0 17 _stamp)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _rev_status ERROR_QUIET)
if(NOT _rev_status EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
  set(_rev "0000000000")
endif()
string(SUBSTRING "${_rev}" 0 10 _rev)
set(ROVUDUV_VERSION "${PROJECT_VERSION}-${_stamp}-${_rev}")
message(STATUS "rovuduv version ${ROVUDUV_VERSION}")
