# Cross-compiles for the device: a BCM2835 (ARM1176JZF-S, ARMv6 with VFPv2) running Debian armel
# (armhf needs ARMv7). Debian's cross compiler, the libraries from an armel sysroot that
# scripts/build-arm makes, and qemu to run what was built (tests, ctest's test discovery).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm1176-linux-gnueabi.cmake -DVT_ARM_SYSROOT=DIR ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VT_ARM_SYSROOT "" CACHE PATH "armel sysroot (scripts/build-arm makes one)")
# The compiler checks run in projects of their own, which only see the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VT_ARM_SYSROOT)
if(NOT IS_DIRECTORY "${VT_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi")
  message(FATAL_ERROR "VT_ARM_SYSROOT='${VT_ARM_SYSROOT}' is not an armel sysroot")
endif()

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_SYSROOT "${VT_ARM_SYSROOT}")
set(VT_ARM_CPU_FLAGS "-mcpu=arm1176jzf-s -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${VT_ARM_CPU_FLAGS}")
# -Wno-psabi: GCC notes that the passing of some std::pair/variant arguments changed in GCC 7;
# everything here is built with one compiler, so the note says nothing.
# Debian's armel libstdc++ is built for ARMv5TE, where int atomics are not always lock-free, so
# it lacks the futex waits that <future> calls once the headers see the ARMv6 atomics: the
# headers must see what the library was built with (std::future then waits on a mutex).
set(CMAKE_CXX_FLAGS_INIT
    "${VT_ARM_CPU_FLAGS} -Wno-psabi -U__GCC_ATOMIC_INT_LOCK_FREE -D__GCC_ATOMIC_INT_LOCK_FREE=1")

set(CMAKE_FIND_ROOT_PATH "${VT_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VT_ARM_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VT_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${VT_ARM_SYSROOT}/usr/share/pkgconfig")

# qemu-arm-static -cpu arm1176 with the dynamic loader and the shared libraries of the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-arm1176.sh" "${VT_ARM_SYSROOT}")
