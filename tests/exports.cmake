# The shared library's dynamic table holds the public functions and nothing
# else (no C++ internals, no helpers that escaped the hidden visibility).
if(NOT CMAKE_NM)
  find_program(CMAKE_NM nm)
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "the exports test needs nm (binutils)")
  endif()
endif()
add_test(NAME exports.public_functions_only
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:zu_rova>
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_exports.cmake)
