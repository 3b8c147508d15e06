# CLI11 (header-only) for the programs: the target rova_cli11.
#
# Debian ships CLI11's CMake package for the host only, so a cross build
# (package searches limited to the target sysroot) does not find it.  There
# the headers come through a directory that holds nothing but a link to
# CLI/: naming CLI11's own include directory, /usr/include, would put the
# host's copy of the C library's headers ahead of the cross toolchain's.
if(TARGET rova_cli11)
  return()
endif()
find_package(CLI11 CONFIG QUIET)
add_library(rova_cli11 INTERFACE)
if(TARGET CLI11::CLI11)
  target_link_libraries(rova_cli11 INTERFACE CLI11::CLI11)
else()
  find_path(ROVA_CLI11_DIR CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ROVA_CLI11_DIR)
    message(FATAL_ERROR "rovactl and rova-record need CLI11 (Debian: libcli11-dev); or configure with "
                        "-DROVA_BUILD_TOOLS=OFF -DROVA_BUILD_RECORDER=OFF")
  endif()
  set(rova_cli11_shim ${PROJECT_BINARY_DIR}/cli11)
  file(MAKE_DIRECTORY ${rova_cli11_shim})
  file(CREATE_LINK ${ROVA_CLI11_DIR}/CLI ${rova_cli11_shim}/CLI SYMBOLIC)
  target_include_directories(rova_cli11 SYSTEM INTERFACE ${rova_cli11_shim})
endif()
