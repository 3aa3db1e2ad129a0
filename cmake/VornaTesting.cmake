# Helpers shared by the test folders.
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(XVFB Xvfb REQUIRED)
set(VORNA_WITH_XVFB "${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh")
find_program(FFPROBE ffprobe REQUIRED)
find_program(FFMPEG ffmpeg REQUIRED)

# vorna_add_x11_test(NAME name COMMAND cmd... [LABELS l...] [TIMEOUT s] [ENVIRONMENT e...])
# Runs the command under its own Xvfb (1920x1080, 24-bit, GLX through Mesa), so tests need no
# display from the caller and can run in parallel.
function(vorna_add_x11_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME}
    COMMAND ${VORNA_WITH_XVFB} ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "x11;${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LIBGL_ALWAYS_SOFTWARE=1;${T_ENVIRONMENT}")
endfunction()

# gtest_discover_tests flattens a list given in PROPERTIES ("unit;server" would become the label
# "unit" and a property named "server"), so the labels are set on the discovered tests after.
function(vorna_label_discovered target)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${_file}" "set_tests_properties(\${${target}_tests} PROPERTIES LABELS \"${ARGN}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# vorna_run_alone(target test...): discovered tests of `target` that judge how the scheduler
# shares the cores (a thread starved on purpose) run with nothing beside them. Names not
# discovered (filtered out, or renamed) are passed over.
function(vorna_run_alone target)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_alone.cmake")
  file(WRITE "${_file}" "")
  foreach(_test IN LISTS ARGN)
    file(APPEND "${_file}"
      "list(FIND ${target}_tests \"${_test}\" _at)\n"
      "if(NOT _at EQUAL -1)\n  set_tests_properties(\"${_test}\" PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()
