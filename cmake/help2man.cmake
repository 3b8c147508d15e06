# cmake -DHELP2MAN=... -DEMULATOR=... -DPROGRAM=... -DNAME=... -DVERSION=...
#       -DOUTPUT=... -P help2man.cmake
#
# Writes the manual page of PROGRAM with help2man.  help2man names the page
# after the program it runs, so it runs a small wrapper called NAME that
# starts PROGRAM (under EMULATOR, for a cross build).  The one-line
# description of the NAME section is the program's own: the first line of
# its --help, "<name>: <description>".
foreach(var HELP2MAN PROGRAM NAME VERSION OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "help2man.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
set(stage ${out_dir}/${NAME}.help2man)
file(REMOVE_RECURSE ${stage})
set(run "")
foreach(word IN LISTS EMULATOR)
  string(APPEND run "'${word}' ")
endforeach()
file(WRITE ${stage}/tmp/${NAME} "#!/bin/sh\nexec ${run}'${PROGRAM}' \"$@\"\n")
file(COPY ${stage}/tmp/${NAME} DESTINATION ${stage}/bin
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(wrapper ${stage}/bin/${NAME})

execute_process(COMMAND ${wrapper} --help
  OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} --help failed (${rc})")
endif()
string(REGEX MATCH "^[^\n]*" first "${help}")
if(NOT first MATCHES "^${NAME}: (.+)$")
  message(FATAL_ERROR "${NAME} --help does not start with '${NAME}: <description>': '${first}'")
endif()
set(description "${CMAKE_MATCH_1}")

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                        --version-string=${VERSION} --name=${description}
                        --output=${OUTPUT}.tmp ${wrapper}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${NAME} (${rc})")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE_RECURSE ${stage})
