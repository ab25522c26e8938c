# Shared part of the Debian cross toolchains. The including file sets
# cross_triplet, cross_processor, cross_flags (code generation for the device
# class) and cross_qemu (the qemu-user program and its options).
#
# Debian installs a foreign architecture's -dev packages through multiarch:
# headers in /usr/include, libraries, pkg-config and CMake package files in
# /usr/lib/<triplet>/. No sysroot is needed; pointing the library architecture
# and pkg-config at that directory keeps the host's own libraries out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triplet})

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_C_FLAGS_INIT "${cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cross_flags}")

# Programs run at build time (test discovery) and by CTest go through qemu-user.
find_program(cross_qemu_program ${cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu_program} ${cross_qemu_options})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${cross_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
