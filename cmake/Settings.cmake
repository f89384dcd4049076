# One interface target that carries the warning and sanitizer settings of every target.
set(ROVUDUV_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

# scripts/test.sh (what CI runs) turns it on: the build has no warnings and keeps none.
option(ROVUDUV_WERROR "Treat compiler warnings as errors" OFF)

add_library(rovuduv_settings_flags INTERFACE)
target_compile_options(rovuduv_settings_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ROVUDUV_WERROR)
  target_compile_options(rovuduv_settings_flags INTERFACE -Werror)
endif()
target_compile_definitions(rovuduv_settings_flags INTERFACE _GNU_SOURCE)
# Without it, clang 14 finds no std::source_location in the standard library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  target_compile_options(rovuduv_settings_flags INTERFACE
    -include ${PROJECT_SOURCE_DIR}/cmake/compat/source_location.hpp)
endif()
# Fuzzing (clang only): every library is instrumented for libFuzzer's coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; tests/fuzz links the fuzz targets with
# libFuzzer's own main. Such a tree builds the libraries and the fuzz targets only.
option(ROVUDUV_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)
if(ROVUDUV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ROVUDUV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(ROVUDUV_SANITIZE)
    message(FATAL_ERROR "ROVUDUV_FUZZ brings its own sanitizers; leave ROVUDUV_SANITIZE empty")
  endif()
  target_compile_options(rovuduv_settings_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(rovuduv_settings_flags INTERFACE -fsanitize=address,undefined)
elseif(ROVUDUV_SANITIZE)
  target_compile_options(rovuduv_settings_flags INTERFACE -fsanitize=${ROVUDUV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(rovuduv_settings_flags INTERFACE -fsanitize=${ROVUDUV_SANITIZE})
else()
  # Optimised builds are hardened the way Debian builds its packages: the flags of
  # dpkg-buildflags with every hardening feature on (fortified C library calls, stack
  # protector, relocations read-only and bound at start). Its -O2 comes before the -Os below,
  # which wins.
  set(rovuduv_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  find_program(ROVUDUV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(ROVUDUV_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${ROVUDUV_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE rovuduv_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(rovuduv_deb_${kind} UNIX_COMMAND "${rovuduv_deb_${kind}}")
    endforeach()
    target_compile_options(rovuduv_settings_flags INTERFACE
      "$<${rovuduv_optimised}:${rovuduv_deb_CPPFLAGS};${rovuduv_deb_CXXFLAGS}>")
    target_link_options(rovuduv_settings_flags INTERFACE
      "$<${rovuduv_optimised}:${rovuduv_deb_LDFLAGS}>")
  else()
    message(WARNING "dpkg-buildflags (package dpkg-dev) not found: optimised builds are not "
                    "hardened; scripts/install-deps.sh installs it")
  endif()
  # Optimised builds are sized for the idle agent's resident memory: the whole text of the
  # program is mapped in as it starts, so it is compiled for size and stripped of unused
  # functions and data. Sanitizer builds keep their own settings.
  target_compile_options(rovuduv_settings_flags INTERFACE
    "$<${rovuduv_optimised}:-Os;-ffunction-sections;-fdata-sections>")
  target_link_options(rovuduv_settings_flags INTERFACE
    "$<${rovuduv_optimised}:LINKER:--gc-sections;LINKER:-O1;LINKER:--as-needed>")
endif()

# rovuduv_library(NAME <sources...> DEPS <targets...>)
function(rovuduv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC rovuduv_settings_flags ${ARG_DEPS})
endfunction()

# rovuduv_test(NAME <sources...> DEPS <targets...> [LABELS <labels...>]
#              [PROPERTIES <test property> <value>...])
function(rovuduv_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE rovuduv_settings_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ROVUDUV_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    ROVUDUV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  else()
    set(labels unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Trace points are compiled in; switching them off serves only the benchmark that measures
# what they cost while tracing is off.
option(ROVUDUV_TRACE_POINTS "Compile the call tracer's trace points in" ON)
