# Installation: the public header, the shared library with its SONAME links,
# a CMake package (find_package(ZuRova) -> ZuRova::zu_rova) and a pkg-config
# file.  Only the shared library is installed; the internal archive is for
# the white-box tests.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ROVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZuRova
    CACHE STRING "Where the CMake package files go, below the prefix")

install(TARGETS zu_rova
  EXPORT ZuRovaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ZuRovaTargets
  NAMESPACE ZuRova::
  DESTINATION ${ROVA_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZuRovaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZuRovaConfig.cmake
  INSTALL_DESTINATION ${ROVA_CMAKE_DIR})
# The SONAME carries the major version, so only the same major is compatible.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/ZuRovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/ZuRovaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZuRovaConfigVersion.cmake
  DESTINATION ${ROVA_CMAKE_DIR}
  COMPONENT development)

# pkg-config: the prefix is found from the file's own place (${pcfiledir}),
# so the tree still works after `cmake --install --prefix` or DESTDIR
# elsewhere.  An absolute libdir or includedir is written as it stands.
# A distribution package turns ROVA_PC_RELOCATABLE off: with the prefix
# written out (/usr), pkg-config drops the compiler's default directories
# from --cflags and --libs, and a cross build re-roots them with
# PKG_CONFIG_SYSROOT_DIR.
option(ROVA_PC_RELOCATABLE "zu_rova.pc finds its prefix from its own place" ON)
set(ROVA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${ROVA_PC_DIR}" OR NOT ROVA_PC_RELOCATABLE)
  set(ROVA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ROVA_PC_UP "/prefix/${ROVA_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" ROVA_PC_UP "${ROVA_PC_UP}")
  set(ROVA_PC_PREFIX "\${pcfiledir}/${ROVA_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ROVA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ROVA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zu_rova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zu_rova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zu_rova.pc
  DESTINATION ${ROVA_PC_DIR}
  COMPONENT development)
