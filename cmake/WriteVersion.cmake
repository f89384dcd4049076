# Run at build time (cmake -P) by the rovuduv_version_file target. Writes OUTPUT, the version
# text as a C++ definition: "<RELEASE>-<UTC time to the millisecond, 17 digits>-<first ten hex
# digits of the git revision of SOURCE_DIR>". The file is rewritten only when the revision
# differs from the one it holds, so that an incremental build after a new commit compiles the
# new version in and a build without one recompiles and relinks nothing; the time is that of
# the first build at the revision.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _rev_status ERROR_QUIET)
if(NOT _rev_status EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
  set(_rev "0000000000")
endif()
string(SUBSTRING "${_rev}" 0 10 _rev)

set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(_old MATCHES "\"${RELEASE}-[0-9]+-${_rev}\"")
  return()
endif()

string(TIMESTAMP _stamp "%Y%m%d%H%M%S%f" UTC)
string(SUBSTRING "${_stamp}" 0 17 _stamp)
# Written whole under a temporary name, then renamed over the old file.
file(WRITE "${OUTPUT}.tmp" "#define ROVUDUV_VERSION \"${RELEASE}-${_stamp}-${_rev}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
message(STATUS "rovuduv version ${RELEASE}-${_stamp}-${_rev}")
