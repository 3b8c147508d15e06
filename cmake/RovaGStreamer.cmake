# GStreamer for rova-record: the target rova_gst (headers, libraries and
# flags of gstreamer-1.0 >= 1.22, through pkg-config), and rova_gst_found.
#
# A native build takes what pkg-config finds.  A cross build looks only in
# the target's .pc files: the directories of PKG_CONFIG_LIBDIR, or when it
# is not set those the toolchain file names (ROVA_TARGET_PKG_CONFIG_LIBDIR;
# for Debian's multiarch packages /usr/lib/<triplet>/pkgconfig and
# /usr/share/pkgconfig).  PKG_CONFIG_PATH and CMake's own prefixes are left
# out: they name the host's files.  PKG_CONFIG_SYSROOT_DIR stays as the user
# has it: multiarch .pc files name the real paths of the target's files.
set(rova_gst_found OFF)
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  return()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(ROVA_GST QUIET IMPORTED_TARGET gstreamer-1.0>=1.22)
  if(ROVA_GST_FOUND)
    add_library(rova_gst INTERFACE)
    target_link_libraries(rova_gst INTERFACE PkgConfig::ROVA_GST)
    set(rova_gst_found ON)
  endif()
  return()
endif()

if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  if(NOT ROVA_TARGET_PKG_CONFIG_LIBDIR)
    return()  # no word of where the target's .pc files are
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${ROVA_TARGET_PKG_CONFIG_LIBDIR}")
endif()
unset(ENV{PKG_CONFIG_PATH})
pkg_check_modules(ROVA_GST QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH gstreamer-1.0>=1.22)
if(NOT ROVA_GST_FOUND)
  return()
endif()

# The libraries by their full paths in the .pc files' directories.  The
# toolchain's find root (the cross sysroot) holds no GStreamer, and a bare
# -lname would leave the choice to the linker's search order.
pkg_get_variable(rova_gst_libdir gstreamer-1.0 libdir)
set(rova_gst_libs "")
foreach(name IN LISTS ROVA_GST_LIBRARIES)
  string(MAKE_C_IDENTIFIER "ROVA_GST_LIB_${name}" var)
  find_library(${var} NAMES ${name} PATHS ${ROVA_GST_LIBRARY_DIRS} ${rova_gst_libdir}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  mark_as_advanced(${var})
  if(NOT ${var})
    message(STATUS "rova-record: lib${name} of the target is not in ${ROVA_GST_LIBRARY_DIRS} ${rova_gst_libdir}")
    return()
  endif()
  list(APPEND rova_gst_libs ${${var}})
endforeach()
# The target's multiarch C library headers (libffi's .pc names their
# directory) must not come before the cross toolchain's own: the program's
# C library headers are the toolchain's, as the library's are; the compiler
# still searches that directory after its own.
set(rova_gst_includes ${ROVA_GST_INCLUDE_DIRS})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(FILTER rova_gst_includes EXCLUDE REGEX "^/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/?$")
endif()
add_library(rova_gst INTERFACE)
target_include_directories(rova_gst SYSTEM INTERFACE ${rova_gst_includes})
target_compile_options(rova_gst INTERFACE ${ROVA_GST_CFLAGS_OTHER})
target_link_libraries(rova_gst INTERFACE ${rova_gst_libs} ${ROVA_GST_LDFLAGS_OTHER})
set(rova_gst_found ON)
message(STATUS "rova-record: the target's GStreamer ${ROVA_GST_VERSION}: ${rova_gst_libs}")
