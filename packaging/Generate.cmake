# Build-time helpers, run as `cmake -D... -P Generate.cmake`:
#   -DMODE=completion -DPROGRAM=<rovuduv> -DSHELL_NAME=<bash|zsh|fish> -DOUT=<file>
#   -DMODE=gzip -DIN=<file> -DOUT=<file.gz>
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
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
