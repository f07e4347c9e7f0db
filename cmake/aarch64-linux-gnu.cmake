# Cross build for arm64 phones with Debian's cross compiler (g++-aarch64-linux-gnu).
#
# Every executable is linked static: the phone has no glibc, and on the workstation qemu-aarch64
# then runs the tests with no aarch64 root file system (no -L, no binfmt_misc).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries come from the cross sysroot or from Debian multiarch (/usr/lib/aarch64-linux-gnu, e.g.
# libpng-dev:arm64); static archives only, since nothing is linked dynamically.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# (The platform files reset the suffixes during project(); this runs after them.)
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)
# Host pkg-config must not hand out x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(EMMC_QEMU_AARCH64 qemu-aarch64)
if(EMMC_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EMMC_QEMU_AARCH64})
else()
  message(WARNING "qemu-aarch64 not found (Debian package qemu-user): the tests cannot run")
endif()
