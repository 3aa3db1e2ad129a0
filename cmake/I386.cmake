# The in-process libraries for 32-bit programs: this same source tree built again with
# cmake/i386-toolchain.cmake, into BUILD/i386, its libraries into BUILD/lib/i386-linux-gnu/vorna.
# Built whenever the toolchain and the i386 packages are there; one configure line says whether.
include(CheckCXXSourceCompiles)
include(ExternalProject)

set(VORNA_I386_BUILT OFF)
set(VORNA_I386_DIR "${CMAKE_BINARY_DIR}/i386")
set(VORNA_I386_LIBDIR "lib/i386-linux-gnu/vorna")
set(_googletest /usr/src/googletest)
if(NOT VORNA_I386)
  set(_why "VORNA_I386 is OFF")
elseif(NOT VORNA_MULTIARCH STREQUAL "x86_64-linux-gnu")
  set(_why "only an x86_64 build makes it, this one is ${VORNA_MULTIARCH}")
elseif(VORNA_SANITIZE)
  set(_why "the sanitizer build leaves it out")
elseif(VORNA_BUILD_TESTS AND NOT EXISTS "${_googletest}/CMakeLists.txt")
  set(_why "no googletest sources in ${_googletest} for the i386 unit tests (package googletest)")
else()
  set(CMAKE_REQUIRED_FLAGS -m32)
  set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
  set(CMAKE_REQUIRED_LIBRARIES X11 GL)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
    #include <X11/Xlib.h>
    #include <GL/glx.h>
    int main() { return XOpenDisplay(nullptr) != nullptr || glXGetCurrentContext() != nullptr; }
  ]] VORNA_I386_TOOLCHAIN)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  if(VORNA_I386_TOOLCHAIN)
    set(VORNA_I386_BUILT ON)
  else()
    # Asked again at the next configure, once the packages may be there.
    unset(VORNA_I386_TOOLCHAIN CACHE)
    set(_why "g++ -m32 cannot link an Xlib and GLX program (gcc-multilib, g++-multilib, libx11-dev:i386 and libgl-dev:i386 missing?)")
  endif()
endif()

# Cached for scripts/demo.sh, which builds only the targets it needs.
set(VORNA_I386_BUILT ${VORNA_I386_BUILT} CACHE INTERNAL "")
if(NOT VORNA_I386_BUILT)
  message(STATUS "i386: not built, ${_why}")
  return()
endif()
message(STATUS "i386: built too, the in-process libraries into ${VORNA_I386_LIBDIR}, their tests in ${VORNA_I386_DIR}")

ExternalProject_Add(vorna-i386
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${VORNA_I386_DIR}"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i386-toolchain.cmake"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    -DVORNA_IN_PROCESS_ONLY=ON
    "-DVORNA_OUTPUT_ROOT=${CMAKE_BINARY_DIR}"
    "-DVORNA_SERVER_LIBDIR=${VORNA_LIBDIR}"
    "-DVORNA_BUILD_TESTS=${VORNA_BUILD_TESTS}"
    -DVORNA_BUILD_BENCH=OFF
    -DVORNA_I386=OFF
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS vorna-recorder)
install(CODE "include(\"${VORNA_I386_DIR}/cmake_install.cmake\")")
