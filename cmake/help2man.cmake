# cmake -DHELP2MAN=... -DEMULATOR=... -DPROGRAM=... -DNAME=... -DVERSION=...
#       -DOUTPUT=... [-DINCLUDE=...] -P help2man.cmake
#
# Writes the manual page of PROGRAM with help2man.  help2man names the page
# after the program it runs, so it runs a small wrapper called NAME that
# starts PROGRAM (under EMULATOR, for a cross build).  The one-line
# description of the NAME section is the program's own: the first line of
# its --help, "<name>: <description>".  INCLUDE, when given, is a help2man
# include file with the sections --help does not print.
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

# A program with subcommands lists them in a "Subcommands:" block; each
# one's own --help (its arguments and options) goes into a SUBCOMMANDS
# section, as the program prints it.
set(include_args "")
if(INCLUDE)
  list(APPEND include_args --include=${INCLUDE})
endif()
string(FIND "${help}" "\nSubcommands:\n" at)
if(NOT at EQUAL -1)
  math(EXPR at "${at} + 14")
  string(SUBSTRING "${help}" ${at} -1 block)
  string(FIND "${block}" "\n\n" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${block}" 0 ${end} block)
  endif()
  string(REGEX MATCHALL "(^|\n)  [A-Za-z0-9][A-Za-z0-9_-]*" subs "${block}")
  set(roff "[SUBCOMMANDS]\n")
  foreach(sub IN LISTS subs)
    string(STRIP "${sub}" sub)
    execute_process(COMMAND ${wrapper} ${sub} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NAME} ${sub} --help failed (${rc})")
    endif()
    # The program prints its own path; the page names it.
    string(REGEX REPLACE "Usage: [^ \n]*${NAME} " "Usage: ${NAME} " text "${text}")
    string(STRIP "${text}" text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(APPEND roff ".SS \"${NAME} ${sub}\"\n.nf\n${text}\n.fi\n")
  endforeach()
  file(WRITE ${stage}/subcommands.h2m "${roff}")
  list(APPEND include_args --include=${stage}/subcommands.h2m)
endif()

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                        --version-string=${VERSION} --name=${description}
                        ${include_args} --output=${OUTPUT}.tmp ${wrapper}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${NAME} (${rc})")
endif()
# help2man knows a "Files:" paragraph but not "Exit status:", which it
# makes a subsection of the one before: a section of its own.
file(READ ${OUTPUT}.tmp page)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
file(REMOVE ${OUTPUT}.tmp)
file(REMOVE_RECURSE ${stage})
