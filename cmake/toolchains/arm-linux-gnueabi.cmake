# Cross build for ARMv6 boards (Raspberry Pi Zero, Zero W, Pi 1) with
# Debian's g++-arm-linux-gnueabi: the armel ABI (soft-float calling
# convention, ARMv5TE instructions), whose code an ARMv6 core runs.  Debian's
# armhf, the other toolchain file, is ARMv7 with Thumb-2 and VFPv3-D16, which
# an ARMv6 core refuses.
#
#   cmake -S . -B build/armel -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake
#
# The library, rovactl and the tests build as with armhf, and the tests run
# under qemu-arm emulating the Pi Zero's ARM1176 core (ROVA_ARM_CPU), so an
# ARMv7 instruction anywhere in a program, its C library or its C++ runtime
# stops it.  The armel binaries need armel's C library on the board (Debian
# armel); Raspberry Pi OS is hard-float and runs them only with that
# library installed beside its own.
set(ROVA_ARM_TRIPLE arm-linux-gnueabi CACHE STRING "GNU triple of the ARM cross compiler")
set(ROVA_ARM_CPU arm1176 CACHE STRING "CPU qemu-arm emulates for the tests (arm1176: ARMv6, as on a Pi Zero)")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
# The ARM1176's instruction set, whatever the compiler's default.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} -march=armv6 -marm")
# ARMv6 has no 64-bit exclusive load and store (ldrexd arrived with ARMv6K),
# so a 64-bit std::atomic (the stress test's counters) is a libatomic call.
# As needed: the library itself needs none and stays libc-only.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;${ROVA_ARM_CPU};-L;${ROVA_ARM_SYSROOT};-E;LD_LIBRARY_PATH=${ROVA_ARM_SYSROOT}/lib)
