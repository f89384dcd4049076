# Checks cmake/WriteVersion.cmake against a scratch git repository: the version names the
# revision that git reports, a second build at the same revision leaves the file untouched,
# and a build after a new commit carries the new revision.
# Run as: cmake -DSCRIPT=<WriteVersion.cmake> -DWORK=<scratch folder> -P version_file_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
set(_git git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false)

function(run_git)
  execute_process(COMMAND ${_git} ${ARGN} WORKING_DIRECTORY "${WORK}/src"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

function(head_rev out)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${WORK}/src"
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(SUBSTRING "${_rev}" 0 10 _rev)
  set(${out} "${_rev}" PARENT_SCOPE)
endfunction()

function(build)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/src -DOUTPUT=${WORK}/version.inc
    -DRELEASE=1.0 -P "${SCRIPT}" RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "version script failed")
  endif()
endfunction()

function(expect_revision rev)
  file(READ "${WORK}/version.inc" _text)
  if(NOT _text MATCHES "^#define ROVUDUV_VERSION \"1\\.0-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-${rev}\"\n$")
    message(FATAL_ERROR "unexpected version file for ${rev}: ${_text}")
  endif()
endfunction()

run_git(init -q)
file(WRITE "${WORK}/src/a.txt" "one\n")
run_git(add a.txt)
run_git(commit -q -m one)
head_rev(first)
build()
expect_revision(${first})
file(READ "${WORK}/version.inc" _before)

# Same revision: the file keeps its text, so nothing is recompiled.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
build()
file(READ "${WORK}/version.inc" _again)
if(NOT _again STREQUAL _before)
  message(FATAL_ERROR "version rewritten without a new commit: ${_before} -> ${_again}")
endif()

# A new commit: the next build carries it.
file(WRITE "${WORK}/src/a.txt" "two\n")
run_git(commit -q -a -m two)
head_rev(second)
if(second STREQUAL first)
  message(FATAL_ERROR "scratch repository did not move")
endif()
build()
expect_revision(${second})
file(REMOVE_RECURSE "${WORK}")
