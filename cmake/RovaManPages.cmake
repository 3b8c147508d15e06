# Manual pages of the programs, made at build time by help2man from each
# program's own --help, so a page cannot drift from the options it
# describes.  A cross build runs the program under its CROSSCOMPILING_EMULATOR.
#
# ROVA_BUILD_MANPAGES defaults to ON where help2man is found; set it ON to
# require it (the Debian packages do).
find_program(ROVA_HELP2MAN help2man)
if(ROVA_HELP2MAN)
  set(rova_manpages_default ON)
else()
  set(rova_manpages_default OFF)
endif()
option(ROVA_BUILD_MANPAGES "Generate the programs' manual pages with help2man" ${rova_manpages_default})

if(ROVA_BUILD_MANPAGES)
  if(NOT ROVA_HELP2MAN)
    message(FATAL_ERROR "ROVA_BUILD_MANPAGES needs help2man (Debian: help2man)")
  endif()
  include(GNUInstallDirs)
  set(ROVA_HELP2MAN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/help2man.cmake)

  # rova_man_page(<target> <install component> <include file>):
  # <build>/man/<target>.1, installed under man1 with the program.  The
  # include file holds the sections --help does not print (SIGNALS,
  # ENVIRONMENT, more FILES, EXAMPLES) in help2man's format.
  function(rova_man_page target component include)
    set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND}
              -DHELP2MAN=${ROVA_HELP2MAN}
              "-DEMULATOR=$<TARGET_PROPERTY:${target},CROSSCOMPILING_EMULATOR>"
              -DPROGRAM=$<TARGET_FILE:${target}>
              -DNAME=${target}
              -DVERSION=${PROJECT_VERSION}
              -DOUTPUT=${page}
              -DINCLUDE=${include}
              -P ${ROVA_HELP2MAN_SCRIPT}
      DEPENDS ${target} ${ROVA_HELP2MAN_SCRIPT} ${include}
      COMMENT "Manual page ${target}.1 from ${target} --help"
      VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endfunction()

  function(rova_man_pages)
    if(TARGET rovactl)
      rova_man_page(rovactl tools ${PROJECT_SOURCE_DIR}/tools/rovactl.h2m)
    endif()
    if(TARGET rova-record)
      rova_man_page(rova-record recorder ${PROJECT_SOURCE_DIR}/recorder/rova-record.h2m)
    endif()
  endfunction()
  # At the end of the top directory, so that a program's directory added
  # after this file still gets its page.
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.19)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL rova_man_pages)
  else()
    rova_man_pages()
  endif()
endif()
