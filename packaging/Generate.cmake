# Build-time helpers, run as `cmake -D... -P Generate.cmake`:
#   -DMODE=completion -DPROGRAM=<rovuduv> -DSHELL_NAME=<bash|zsh|fish> -DOUT=<file>
#   -DMODE=gzip -DIN=<file> -DOUT=<file.gz>
#   -DMODE=changelog -DVERSION_FILE=<generated version> -DPACKAGE=<name> -DMAINTAINER=<contact>
#       -DOUT=<changelog.gz>: the package's changelog, one entry for the version being built,
#       dated with the build time that the version carries
if(MODE STREQUAL "completion")
  execute_process(COMMAND "${PROGRAM}" completion "${SHELL_NAME}"
    OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
  file(SIZE "${OUT}.tmp" size)
  if(NOT rc EQUAL 0 OR size EQUAL 0)
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "rovuduv completion ${SHELL_NAME} failed (${rc})")
  endif()
  file(RENAME "${OUT}.tmp" "${OUT}")
elseif(MODE STREQUAL "gzip")
  # -n: no name or time stamp in the header, so the same page gives the same bytes.
  execute_process(COMMAND gzip -9nc "${IN}" OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "gzip ${IN} failed (${rc})")
  endif()
  file(RENAME "${OUT}.tmp" "${OUT}")
elseif(MODE STREQUAL "changelog")
  include(${CMAKE_CURRENT_LIST_DIR}/VersionText.cmake)
  rovuduv_version_parts("${VERSION_FILE}" v)
  string(REGEX REPLACE "^(....)(..)(..)(..)(..)(..).*" "\\1-\\2-\\3 \\4:\\5:\\6" when "${v_STAMP}")
  execute_process(COMMAND date -u -R -d "${when}" OUTPUT_VARIABLE date
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "date -d '${when}' failed (${rc})")
  endif()
  file(WRITE "${OUT}.txt"
    "${PACKAGE} (${v_DEB}) unstable; urgency=medium\n\n"
    "  * Built from source revision ${v_REVISION}.\n\n"
    " -- ${MAINTAINER}  ${date}\n")
  execute_process(COMMAND gzip -9nc "${OUT}.txt" OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
  file(REMOVE "${OUT}.txt")
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "gzip ${OUT} failed (${rc})")
  endif()
  file(RENAME "${OUT}.tmp" "${OUT}")
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
