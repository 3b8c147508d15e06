# The control socket's libraries, for rova-record (its server) and rovactl
# (its client): the target rova_control_libs, with cpp-httplib (Debian's
# libcpp-httplib-dev, a compiled library with the flags of its build in its
# .pc file, which every user must share: they change its classes) and
# nlohmann's JSON (header-only).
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
set(rova_control_missing "rovactl and rova-record need cpp-httplib 0.11 and nlohmann's JSON (Debian: libcpp-httplib-dev "
                         "nlohmann-json3-dev, for armhf libcpp-httplib-dev:armhf; scripts/deps installs them), or "
                         "-DROVA_BUILD_TOOLS=OFF -DROVA_BUILD_RECORDER=OFF")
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
include(CheckIncludeFileCXX)
check_include_file_cxx(nlohmann/json.hpp ROVA_HAVE_NLOHMANN_JSON)
if(NOT ROVA_HAVE_NLOHMANN_JSON)
  message(FATAL_ERROR "${rova_control_missing} (no nlohmann/json.hpp)")
endif()

add_library(rova_control_libs INTERFACE)
# -DCPPHTTPLIB_OPENSSL_SUPPORT and the others: the layout of its classes.
target_compile_options(rova_control_libs INTERFACE ${ROVA_HTTPLIB_CFLAGS_OTHER})
target_link_libraries(rova_control_libs INTERFACE ${ROVA_HTTPLIB_LIBRARY} Threads::Threads)
message(STATUS "control socket: cpp-httplib ${ROVA_HTTPLIB_VERSION}: ${ROVA_HTTPLIB_LIBRARY}")
