# 64-bit ARM (ARMv8-A; NEON is part of the base architecture). Highway also
# compiles its SVE and SVE2 targets here.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(cross_triplet aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_flags "")
# The emulated CPU has NEON, SVE and SVE2, so the tests that go through every
# vector target compare all three with the scalar references.
set(cross_qemu qemu-aarch64)
set(cross_qemu_options -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
