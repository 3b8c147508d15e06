# Not included by the test directory (it lives below it on purpose): run by
# the exports test of exports.cmake with cmake -P.
#
# cmake -DNM=<nm> -DLIB=<libzu_rova.so> -P check_exports.cmake
#
# Fails unless the dynamic symbol table of LIB defines exactly the public
# ZU_ROVA_ functions, each as a function, and nothing else besides the
# symbols the linker itself puts into every shared object.
cmake_minimum_required(VERSION 3.16)

if(NOT NM OR NOT LIB)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIB=<library> -P check_exports.cmake")
endif()

set(expected
  ZU_ROVA_Init ZU_ROVA_DeInit ZU_ROVA_GetDirNames
  ZU_ROVA_CreateFilePath ZU_ROVA_GetRelatedFilePath ZU_ROVA_GetEmrFilePath ZU_ROVA_GetFileDirType
  ZU_ROVA_Scan ZU_ROVA_AddFile ZU_ROVA_GetFileAmount ZU_ROVA_GetFileByIndex ZU_ROVA_DelFileByIndex
  ZU_ROVA_GetOldestFileIndex ZU_ROVA_GetOldestFilePath
  ZU_ROVA_LOG_SetEnabledLevel ZU_ROVA_LOG_SetOutputFunc ZU_ROVA_LOG_Printf)
# Section and segment markers that GNU ld defines in the dynamic table of
# some targets (ARM adds the __bss_*__ and __end__ variants), and the
# init/fini entry points of older toolchains.
set(linker_provided
  _init _fini _edata _end __end__ __bss_start __bss_start__ __bss_end__ _bss_end__)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(found "")
set(problems "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<value> <type> <name>[@version]"
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
    list(APPEND problems "unreadable line: ${line}")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(name IN_LIST linker_provided)
    continue()
  endif()
  if(NOT name IN_LIST expected)
    list(APPEND problems "unexpected export: ${line}")
  elseif(NOT type STREQUAL "T")
    list(APPEND problems "${name} is exported as '${type}', not as a function")
  else()
    list(APPEND found ${name})
  endif()
endforeach()

foreach(name IN LISTS expected)
  if(NOT name IN_LIST found)
    list(APPEND problems "missing export: ${name}")
  endif()
endforeach()
list(LENGTH found n)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "exports of ${LIB}:\n  ${text}")
endif()
message(STATUS "exports of ${LIB}: the ${n} ZU_ROVA_ functions, nothing else")
