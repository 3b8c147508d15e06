# The slow-card wrapper of bench/card_stall.py (bench/rova_slow_sync_shim.c):
# it delays the syncs of files under its directory and nothing else.  Host
# only: it is preloaded into host programs; and not in a sanitizer build,
# whose runtime must come first in any program the shim is preloaded into.
if(NOT CMAKE_CROSSCOMPILING AND NOT ROVA_SANITIZE)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_library(rova_slow_sync_shim MODULE ${PROJECT_SOURCE_DIR}/bench/rova_slow_sync_shim.c)
  set_target_properties(rova_slow_sync_shim PROPERTIES PREFIX "")
  target_link_libraries(rova_slow_sync_shim PRIVATE rova_warnings ${CMAKE_DL_LIBS})
  add_test(NAME bench.slow_sync_shim
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bench/slow_sync_test.py)
  set_tests_properties(bench.slow_sync_shim PROPERTIES
    ENVIRONMENT "ROVA_SLOW_SYNC_SHIM=$<TARGET_FILE:rova_slow_sync_shim>" TIMEOUT 60)
endif()
