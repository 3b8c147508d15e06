# rovactl run as a user runs it: a Python driver starts the binary on fresh
# roots and checks its output and the files on disk.  One CTest test per case.
if(ROVA_BUILD_TOOLS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(rovactl_cases
    init list_text list_json new derived_paths oldest bad_input log_level
    loop_short loop_trims_movie_types_only loop_never_overwrites)
  # The emulator list keeps its ';' in the environment value; the driver splits it.
  string(REPLACE ";" "\\;" rovactl_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  foreach(case ${rovactl_cases})
    add_test(NAME rovactl.${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/rovactl/rovactl_test.py
              RovactlTest.test_${case})
    set_tests_properties(rovactl.${case} PROPERTIES
      ENVIRONMENT "TZ=UTC;ROVACTL=$<TARGET_FILE:rovactl>;ROVACTL_EMULATOR=${rovactl_emulator}"
      TIMEOUT 300)
  endforeach()
endif()
