# nlohmann's JSON (Debian's nlohmann-json3-dev, header-only, one package
# for every architecture): the bodies of the control socket, for rova-record
# and rovactl's client.  The target rova_json.  Its header lies in
# /usr/include, which the cross compiler searches after its own, so it is
# never named as an include directory (that would put the host's C library
# headers ahead of the toolchain's).
if(TARGET rova_json)
  return()
endif()
include(CheckIncludeFileCXX)
check_include_file_cxx(nlohmann/json.hpp ROVA_HAVE_NLOHMANN_JSON)
if(NOT ROVA_HAVE_NLOHMANN_JSON)
  message(FATAL_ERROR "rovactl and rova-record need nlohmann's JSON (Debian: nlohmann-json3-dev; scripts/deps "
                      "installs it), or -DROVA_BUILD_TOOLS=OFF -DROVA_BUILD_RECORDER=OFF")
endif()
add_library(rova_json INTERFACE)
