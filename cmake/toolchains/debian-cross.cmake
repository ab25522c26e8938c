# Shared part of the Debian cross toolchains. The including file sets
# cross_triplet, cross_processor, cross_flags (code generation for the device
# class) and cross_qemu (the qemu-user program and its options).
#
# Without a sysroot, Debian installs a foreign architecture's -dev packages
# through multiarch: headers in /usr/include, libraries, pkg-config and CMake
# package files in /usr/lib/<triplet>/; pointing the library architecture and
# pkg-config at that directory keeps the host's own libraries out.
#
# With -DCMAKE_SYSROOT=DIR (a Buildroot or Yocto SDK, or Debian packages of
# the target unpacked into DIR), headers, libraries and pkg-config modules
# come from DIR only, and pkg-config's paths are prefixed with it
# (PKG_CONFIG_SYSROOT_DIR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triplet})

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_C_FLAGS_INIT "${cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cross_flags}")

# CTest runs the tests through qemu-user. Building needs no emulator (the
# tests are listed when they run), so a machine without qemu-user can still
# cross-build; only running the tests there needs it.
find_program(cross_qemu_program ${cross_qemu})
if(cross_qemu_program)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu_program} ${cross_qemu_options})
else()
  message(STATUS "No ${cross_qemu} (Debian qemu-user): the build works, its tests cannot run here")
endif()

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/${cross_triplet}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${cross_triplet}/pkgconfig:/usr/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
