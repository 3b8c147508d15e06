# The public header is plain C: a C99 program, built with strict warnings,
# includes it, takes the address of every exported function through its
# declared type, and drives them all against the shared library.
add_executable(c_header_check ${CMAKE_CURRENT_LIST_DIR}/c_header_check.c)
set_target_properties(c_header_check PROPERTIES
  C_STANDARD 99
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(c_header_check PRIVATE -std=c99 -pedantic)
target_link_libraries(c_header_check PRIVATE zu_rova rova_warnings)
add_test(NAME c_header.c99_program_over_the_shared_library COMMAND c_header_check)
set_tests_properties(c_header.c99_program_over_the_shared_library PROPERTIES ENVIRONMENT "TZ=UTC")
