# libsystemd for rova-record's sd_notify: the target rova_systemd, or a
# configuration error that names the package.
#
# As for GStreamer (RovaGStreamer.cmake, which in a cross build has pointed
# pkg-config at the target's .pc files already): a native build takes what
# pkg-config finds; a cross build takes the target's library by its full
# path (the toolchain's find root, the cross sysroot, holds none).  The
# include directory is libsystemd's own subdirectory (sources include
# <sd-daemon.h>): its parent is /usr/include, where a cross build must find
# no header of the build machine.
find_package(PkgConfig REQUIRED)
if(CMAKE_CROSSCOMPILING)
  pkg_check_modules(ROVA_SYSTEMD QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH libsystemd)
else()
  pkg_check_modules(ROVA_SYSTEMD QUIET libsystemd)
endif()
if(NOT ROVA_SYSTEMD_FOUND)
  message(FATAL_ERROR "rova-record needs libsystemd (libsystemd-dev; for armhf libsystemd-dev:armhf; "
                      "scripts/deps installs them)")
endif()
pkg_get_variable(rova_systemd_includedir libsystemd includedir)
pkg_get_variable(rova_systemd_libdir libsystemd libdir)
find_library(ROVA_SYSTEMD_LIBRARY NAMES systemd PATHS ${ROVA_SYSTEMD_LIBRARY_DIRS} ${rova_systemd_libdir}
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
mark_as_advanced(ROVA_SYSTEMD_LIBRARY)
if(NOT ROVA_SYSTEMD_LIBRARY OR NOT EXISTS "${rova_systemd_includedir}/systemd/sd-daemon.h")
  message(FATAL_ERROR "rova-record: libsystemd's files are not in ${rova_systemd_libdir} and "
                      "${rova_systemd_includedir}/systemd (libsystemd-dev)")
endif()
add_library(rova_systemd INTERFACE)
target_include_directories(rova_systemd SYSTEM INTERFACE "${rova_systemd_includedir}/systemd")
target_link_libraries(rova_systemd INTERFACE "${ROVA_SYSTEMD_LIBRARY}")
