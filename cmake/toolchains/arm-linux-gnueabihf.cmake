# Cross build for 32-bit ARM Linux (hard-float EABI) with Debian's
# g++-arm-linux-gnueabihf.  Test binaries run under qemu-arm, with the ARM
# sysroot as the loader prefix, so CTest and gtest_discover_tests work as on
# the host.
#
#   cmake -S . -B build-arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ROVA_ARM_TRIPLE arm-linux-gnueabihf CACHE STRING "GNU triple of the ARM cross compiler")
set(ROVA_ARM_SYSROOT /usr/${ROVA_ARM_TRIPLE} CACHE PATH "Libraries of the ARM target")

set(CMAKE_C_COMPILER ${ROVA_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROVA_ARM_TRIPLE}-g++)

# Debian's multiarch cross toolchain finds its own headers and libraries; the
# sysroot is only where find_* looks for target packages.
set(CMAKE_FIND_ROOT_PATH ${ROVA_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC notes that the ARM parameter passing of some types changed in GCC 7.1;
# nothing here mixes objects from such old compilers (GoogleTest triggers it).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${ROVA_ARM_SYSROOT})
