# 32-bit ARM device class: ARMv7-A with NEON (VFPv4) and the hard-float ABI.
# Highway builds its NEON target on 32-bit ARM only with VFPv4, and its
# half-float lane type needs the IEEE half format there. -Wno-psabi silences
# notes on an argument-passing change of GCC 7.1, which concerns no code here.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(cross_triplet arm-linux-gnueabihf)
set(cross_processor armv7l)
set(cross_flags "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -mfp16-format=ieee -Wno-psabi")
# A Cortex-A7 has exactly that unit: NEON with VFPv4, no more.
set(cross_qemu qemu-arm)
set(cross_qemu_options -cpu cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
