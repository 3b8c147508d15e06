# rova_scan_list prints the list of a scan, the library's or that of a C++
# reference of the benchmark.  scripts/bench and the test suite both check
# the comparators with it, so both include this file; the target is made once.
if(NOT TARGET rova_scan_list)
  add_executable(rova_scan_list ${CMAKE_CURRENT_LIST_DIR}/scan_list.cpp)
  target_link_libraries(rova_scan_list PRIVATE zu_rova_internal)
  target_link_libraries(rova_scan_list PRIVATE rova_warnings)
endif()
