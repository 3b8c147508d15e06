# Cross build for 32-bit ARM Linux (hard-float EABI) with Debian's
# g++-arm-linux-gnueabihf.  Test binaries run under qemu-arm on the cross
# toolchain's own runtime, so CTest and gtest_discover_tests work as on the
# host.
#
#   cmake -S . -B build-arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
#
# rova-record is built too with -DROVA_BUILD_RECORDER=ON, against Debian's
# armhf GStreamer (multiarch: libgstreamer1.0-dev:armhf and the plugins),
# and armhf's gst-rtsp-server, installed or unpacked (ROVA_TARGET_UNPACKED).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ROVA_ARM_TRIPLE arm-linux-gnueabihf CACHE STRING "GNU triple of the ARM cross compiler")
set(ROVA_ARM_SYSROOT /usr/${ROVA_ARM_TRIPLE} CACHE PATH "Libraries of the ARM target")

set(CMAKE_C_COMPILER ${ROVA_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROVA_ARM_TRIPLE}-g++)

# Debian's multiarch cross toolchain finds its own headers and libraries
# (the sysroot's first, then the target's multiarch directories); the
# sysroot is the only place where find_* looks for target packages.
set(CMAKE_FIND_ROOT_PATH ${ROVA_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC notes that the ARM parameter passing of some types changed in GCC 7.1;
# nothing here mixes objects from such old compilers (GoogleTest triggers it).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Programs run with the sysroot as the loader prefix, which gives them the
# cross toolchain's loader.  That loader's built-in search path begins with
# the target's multiarch directories (/lib/<triple>, /usr/lib/<triple>),
# which qemu-arm looks up in the prefix and, missing there, on the host:
# once Debian's armhf C library (libc6:armhf, which the armhf GStreamer
# brings) is installed, the cross loader would load that libc, another build
# than its own, and threaded programs crash.  LD_LIBRARY_PATH is searched
# before the loader's cache and its built-in path, so pinned to the
# sysroot's lib it gives every program the C and C++ runtime of its loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${ROVA_ARM_SYSROOT};-E;LD_LIBRARY_PATH=${ROVA_ARM_SYSROOT}/lib)

# Programs that link the target's own libraries from Debian's multiarch
# packages (rova-record: GStreamer) run on that tree as a whole: with / as
# the prefix the loader and the C library are libc6:armhf's, the ones those
# libraries were built against, and nothing of the cross runtime is found.
set(ROVA_TARGET_EMULATOR qemu-arm;-L;/ CACHE STRING
    "Emulator of programs that link the target's multiarch libraries")
# The target's pkg-config files (the multiarch directory and the
# architecture-independent one), used when PKG_CONFIG_LIBDIR is not set.
set(ROVA_TARGET_PKG_CONFIG_LIBDIR /usr/lib/${ROVA_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig CACHE STRING
    "pkg-config directories of the target's libraries")
# The target's packages that Debian 12 cannot install beside the build
# machine's (gst-rtsp-server: cmake/RovaRtspServer.cmake), unpacked from
# their armhf packages, not installed; scripts/deps makes it.
set(ROVA_TARGET_UNPACKED /opt/rova-deps/armhf CACHE PATH
    "The target's packages unpacked (gst-rtsp-server's, where they cannot be installed)")
