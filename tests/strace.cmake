# The library never writes: a recorder session under strace, whose system
# calls between the window markers are checked (tests/strace/).  Host builds
# without sanitizers only: a sanitizer runtime makes calls of its own, and
# strace does not follow a program that runs under qemu.
if(NOT CMAKE_CROSSCOMPILING AND NOT ROVA_SANITIZE)
  add_executable(rova_strace_session ${CMAKE_CURRENT_LIST_DIR}/strace/session.c)
  target_link_libraries(rova_strace_session PRIVATE zu_rova rova_warnings)
  find_program(ROVA_STRACE strace)
  find_program(ROVA_PYTHON3 python3)
  find_program(ROVA_BASH bash)
  if(ROVA_STRACE AND ROVA_PYTHON3 AND ROVA_BASH)
    add_test(NAME strace.library_never_writes
      COMMAND ${ROVA_BASH} ${CMAKE_CURRENT_LIST_DIR}/strace/run.sh $<TARGET_FILE:rova_strace_session>)
    set_tests_properties(strace.library_never_writes PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=UTC")
  endif()
endif()
