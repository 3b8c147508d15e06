# gst-rtsp-server for rova-record's RTSP (recorder/src/rtsp.cpp): the target
# rova_rtsp (headers, library and flags of gstreamer-rtsp-server-1.0 >=
# 1.22), or a configuration error that names the package.
#
# A native build takes what pkg-config finds (Debian: libgstrtspserver-1.0-dev).
# A cross build looks in the target's .pc files (cmake/RovaGStreamer.cmake
# pointed pkg-config at them), and takes the library by its full path.
#
# Debian 12 cannot install the armhf packages beside the build machine's:
# libgstrtspserver-1.0-0 is not Multi-Arch: same (its two architectures
# conflict), and libgstrtspserver-1.0-dev needs libgstreamer-plugins-base1.0-dev,
# which is not either.  So where the target's are not installed, a cross build
# takes them from the target's own packages unpacked, not installed, under
# ROVA_TARGET_UNPACKED (the toolchain file's; scripts/deps unpacks
# libgstrtspserver-1.0-0, libgstrtspserver-1.0-dev and
# libgstreamer-plugins-base1.0-dev of the target there): their headers (ahead
# of the build machine's copies of the same names under /usr/include) and
# the library.  The programs built find it through their build RUNPATH, which
# CMake gives a library named by its full path; the installed ones have none
# and load the target's installed package.
if(TARGET rova_rtsp)
  return()
endif()
set(rova_rtsp_missing "rova-record needs gst-rtsp-server 1.22 (Debian: libgstrtspserver-1.0-dev; for armhf "
                      "the armhf packages, which scripts/deps unpacks), or -DROVA_BUILD_RECORDER=OFF")
find_package(PkgConfig REQUIRED)
if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(ROVA_RTSP QUIET IMPORTED_TARGET gstreamer-rtsp-server-1.0>=1.22 gstreamer-rtsp-1.0>=1.22)
  if(NOT ROVA_RTSP_FOUND)
    message(FATAL_ERROR "${rova_rtsp_missing}")
  endif()
  add_library(rova_rtsp INTERFACE)
  target_link_libraries(rova_rtsp INTERFACE PkgConfig::ROVA_RTSP)
  message(STATUS "rova-record: gst-rtsp-server ${ROVA_RTSP_gstreamer-rtsp-server-1.0_VERSION}")
  return()
endif()

# The RTSP messages' library (libgstrtsp-1.0 of gst-plugins-base) is named
# too: rtsp.cpp reads a request's header and a connection's address.
pkg_check_modules(ROVA_RTSP QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH gstreamer-rtsp-server-1.0>=1.22
                  gstreamer-rtsp-1.0>=1.22)
if(ROVA_RTSP_FOUND)
  pkg_get_variable(rova_rtsp_libdir gstreamer-rtsp-server-1.0 libdir)
  find_library(ROVA_RTSP_LIBRARY NAMES gstrtspserver-1.0 PATHS ${ROVA_RTSP_LIBRARY_DIRS} ${rova_rtsp_libdir}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(ROVA_RTSP_MESSAGES_LIBRARY NAMES gstrtsp-1.0 PATHS ${ROVA_RTSP_LIBRARY_DIRS} ${rova_rtsp_libdir}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  mark_as_advanced(ROVA_RTSP_LIBRARY ROVA_RTSP_MESSAGES_LIBRARY)
  if(NOT ROVA_RTSP_LIBRARY OR NOT ROVA_RTSP_MESSAGES_LIBRARY)
    message(FATAL_ERROR "${rova_rtsp_missing} (libgstrtspserver-1.0.so or libgstrtsp-1.0.so is not in "
                        "${rova_rtsp_libdir})")
  endif()
  set(rova_rtsp_includes ${ROVA_RTSP_INCLUDE_DIRS})
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(FILTER rova_rtsp_includes EXCLUDE REGEX "^/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/?$")
  endif()
  message(STATUS "rova-record: the target's gst-rtsp-server ${ROVA_RTSP_gstreamer-rtsp-server-1.0_VERSION}: ${ROVA_RTSP_LIBRARY}")
else()
  set(rova_rtsp_root "${ROVA_TARGET_UNPACKED}")
  set(rova_rtsp_libdir "${rova_rtsp_root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(rova_rtsp_pc "${rova_rtsp_libdir}/pkgconfig/gstreamer-rtsp-server-1.0.pc")
  set(rova_rtsp_includes "${rova_rtsp_root}/usr/include/gstreamer-1.0")
  if(NOT rova_rtsp_root OR NOT EXISTS "${rova_rtsp_pc}"
     OR NOT EXISTS "${rova_rtsp_includes}/gst/rtsp-server/rtsp-server.h"
     OR NOT EXISTS "${rova_rtsp_includes}/gst/rtsp/gstrtspdefs.h")
    message(FATAL_ERROR "${rova_rtsp_missing} (not among the target's .pc files, nor unpacked under "
                        "ROVA_TARGET_UNPACKED='${rova_rtsp_root}')")
  endif()
  file(STRINGS "${rova_rtsp_pc}" rova_rtsp_version REGEX "^Version: ")
  string(REGEX REPLACE "^Version: *" "" rova_rtsp_version "${rova_rtsp_version}")
  if(rova_rtsp_version VERSION_LESS 1.22)
    message(FATAL_ERROR "${rova_rtsp_missing} (the unpacked one is ${rova_rtsp_version})")
  endif()
  find_library(ROVA_RTSP_LIBRARY NAMES gstrtspserver-1.0 PATHS "${rova_rtsp_libdir}"
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  # libgstrtsp-1.0 is installed for the target (gst-plugins-base's runtime,
  # beside its GStreamer): its unpacked -dev link points there.
  set(rova_rtsp_target_libdir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  find_library(ROVA_RTSP_MESSAGES_LIBRARY NAMES libgstrtsp-1.0.so.0 PATHS "${rova_rtsp_target_libdir}"
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  mark_as_advanced(ROVA_RTSP_LIBRARY ROVA_RTSP_MESSAGES_LIBRARY)
  if(NOT ROVA_RTSP_LIBRARY OR NOT ROVA_RTSP_MESSAGES_LIBRARY)
    message(FATAL_ERROR "${rova_rtsp_missing} (libgstrtspserver-1.0.so is not in ${rova_rtsp_libdir}, or "
                        "libgstrtsp-1.0.so.0 not in ${rova_rtsp_target_libdir})")
  endif()
  message(STATUS "rova-record: the target's gst-rtsp-server ${rova_rtsp_version}, unpacked: ${ROVA_RTSP_LIBRARY}")
endif()
add_library(rova_rtsp INTERFACE)
target_include_directories(rova_rtsp SYSTEM INTERFACE ${rova_rtsp_includes})
target_link_libraries(rova_rtsp INTERFACE "${ROVA_RTSP_LIBRARY}" "${ROVA_RTSP_MESSAGES_LIBRARY}")
