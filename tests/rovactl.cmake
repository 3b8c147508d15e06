# rovactl run as a user runs it: a Python driver starts the binary on fresh
# roots and checks its output and the files on disk.  One CTest test per case;
# a case that cannot run on this machine (a mount without the right to mount)
# exits with 77 and is reported as skipped.
if(ROVA_BUILD_TOOLS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(rovactl_cases
    init list_text list_json new derived_paths oldest bad_input trailing_slash
    reading_needs_the_tree version read_only_card log_level loop_short control_client
    loop_refuses_recordings loop_event_quota loop_never_overwrites
    loop_interrupted past_list_limit loop_stays_within_limit card_in_use
    installed_finds_library)
  # The emulator list keeps its ';' in the environment value; the driver splits it.
  string(REPLACE ";" "\\;" rovactl_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  foreach(case trim_past_list_limit trim_asks_at_a_terminal trim_to_free_space trim_refuses_a_root_without_its_tree
               trim_refuses_a_card_in_use)
    add_test(NAME rovactl.${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/rovactl/trim_test.py TrimTest.test_${case})
    set_tests_properties(rovactl.${case} PROPERTIES
      ENVIRONMENT "TZ=UTC;ROVACTL=$<TARGET_FILE:rovactl>;ROVACTL_EMULATOR=${rovactl_emulator}"
      SKIP_RETURN_CODE 77
      TIMEOUT 300)
  endforeach()
  foreach(case ${rovactl_cases})
    add_test(NAME rovactl.${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/rovactl/rovactl_test.py
              RovactlTest.test_${case})
    set_tests_properties(rovactl.${case} PROPERTIES
      ENVIRONMENT "TZ=UTC;ROVACTL=$<TARGET_FILE:rovactl>;ROVACTL_EMULATOR=${rovactl_emulator};CMAKE_COMMAND=${CMAKE_COMMAND};ROVACTL_BUILD_DIR=${CMAKE_BINARY_DIR}"
      SKIP_RETURN_CODE 77
      TIMEOUT 300)
  endforeach()
endif()
