# 64-bit ARM (ARMv8-A; NEON is part of the base architecture).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(cross_triplet aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_flags "")
# A Cortex-A53 has NEON and no SVE, so the vector paths under test are NEON's.
set(cross_qemu qemu-aarch64)
set(cross_qemu_options -cpu cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
