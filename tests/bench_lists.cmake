# The benchmarks' comparators of the scan (bench/) make the list the library
# makes: a Python driver runs each of them and the library over a small tree
# and compares the lists.  Host only: the comparators are host programs.
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/bench/scan_list.cmake)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME bench.comparator_lists
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bench/lists_test.py)
  set_tests_properties(bench.comparator_lists PROPERTIES
    ENVIRONMENT "TZ=UTC;ROVA_SCAN_LIST=$<TARGET_FILE:rova_scan_list>" TIMEOUT 120)
endif()
