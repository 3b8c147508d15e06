# The control socket's libraries, for rova-record (its server and its tests'
# client): the target rova_control_libs, with cpp-httplib (Debian's
# libcpp-httplib-dev, a compiled library with the flags of its build in its
# .pc file, which every user must share: they change its classes) and
# nlohmann's JSON (header-only, cmake/RovaJson.cmake), and
# ROVA_HTTPLIB_SOURCE_OPTIONS for each source file that includes httplib.h.
#
# Their headers lie in /usr/include, which the cross compiler searches after
# its own, so they are never named as include directories (that would put
# the host's C library headers ahead of the toolchain's).  A cross build
# reads the target's .pc files only, and names the library by its full path
# there, as cmake/RovaGStreamer.cmake does for GStreamer.
if(TARGET rova_control_libs)
  return()
endif()
find_package(PkgConfig QUIET)
set(rova_control_missing "rova-record needs cpp-httplib 0.11 (Debian: libcpp-httplib-dev, for armhf "
                         "libcpp-httplib-dev:armhf; scripts/deps installs it), or -DROVA_BUILD_RECORDER=OFF")
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "${rova_control_missing} (no pkg-config)")
endif()

if(CMAKE_CROSSCOMPILING)
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    if(NOT ROVA_TARGET_PKG_CONFIG_LIBDIR)
      message(FATAL_ERROR "${rova_control_missing} (a cross build finds them through the target's .pc files: "
                          "set PKG_CONFIG_LIBDIR or the toolchain's ROVA_TARGET_PKG_CONFIG_LIBDIR)")
    endif()
    set(ENV{PKG_CONFIG_LIBDIR} "${ROVA_TARGET_PKG_CONFIG_LIBDIR}")
  endif()
  unset(ENV{PKG_CONFIG_PATH})
endif()
pkg_check_modules(ROVA_HTTPLIB QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH cpp-httplib>=0.11)
if(NOT ROVA_HTTPLIB_FOUND)
  message(FATAL_ERROR "${rova_control_missing}")
endif()
find_library(ROVA_HTTPLIB_LIBRARY NAMES cpp-httplib PATHS ${ROVA_HTTPLIB_LIBRARY_DIRS} NO_CMAKE_FIND_ROOT_PATH)
mark_as_advanced(ROVA_HTTPLIB_LIBRARY)
if(NOT ROVA_HTTPLIB_LIBRARY)
  message(FATAL_ERROR "${rova_control_missing} (libcpp-httplib.so not in ${ROVA_HTTPLIB_LIBRARY_DIRS})")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/RovaJson.cmake)

# Debian 12's armhf libcpp-httplib was built with the 32-bit time_t of its
# time, and its classes and its timeout setters hold time_t: a caller built
# with _TIME_BITS=64, as everything here is, would get other offsets and an
# unresolved set_read_timeout(long long, long long).  Where a program of the
# 64-bit time_t does not link against it, the sources that use it (and only
# those: ROVA_HTTPLIB_SOURCE_OPTIONS, set on each) are compiled with the
# library's own time_t; nothing of time_t crosses their headers, and the
# timeouts they set are seconds, not dates.  A library built with 64-bit
# time_t (Debian 13's "t64" packages) links as it is and changes nothing.
set(ROVA_HTTPLIB_SOURCE_OPTIONS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  set(rova_httplib_probe "#include <httplib.h>
int main() { httplib::Server s; s.set_read_timeout(time_t(1), time_t(0)); return 0; }")
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 ${ROVA_HTTPLIB_CFLAGS_OTHER})
  set(CMAKE_REQUIRED_LIBRARIES ${ROVA_HTTPLIB_LIBRARY} Threads::Threads)
  check_cxx_source_compiles("${rova_httplib_probe}" ROVA_HTTPLIB_TIME64)
  if(NOT ROVA_HTTPLIB_TIME64)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 ${ROVA_HTTPLIB_CFLAGS_OTHER})
    check_cxx_source_compiles("${rova_httplib_probe}" ROVA_HTTPLIB_TIME32)
    if(NOT ROVA_HTTPLIB_TIME32)
      message(FATAL_ERROR "${rova_control_missing} (${ROVA_HTTPLIB_LIBRARY} links with neither a 64-bit nor a 32-bit time_t)")
    endif()
    set(ROVA_HTTPLIB_SOURCE_OPTIONS -U_TIME_BITS)
  endif()
  cmake_pop_check_state()
endif()

add_library(rova_control_libs INTERFACE)
# -DCPPHTTPLIB_OPENSSL_SUPPORT and the others: the layout of its classes.
target_compile_options(rova_control_libs INTERFACE ${ROVA_HTTPLIB_CFLAGS_OTHER})
target_link_libraries(rova_control_libs INTERFACE ${ROVA_HTTPLIB_LIBRARY} rova_json Threads::Threads)
message(STATUS "control socket: cpp-httplib ${ROVA_HTTPLIB_VERSION}: ${ROVA_HTTPLIB_LIBRARY} ${ROVA_HTTPLIB_SOURCE_OPTIONS}")
