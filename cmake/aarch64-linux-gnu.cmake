# Cross-compiles for Linux on 64-bit ARM with Debian's g++-aarch64-linux-gnu; tests under qemu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SCRAMBLE_TRIPLE aarch64-linux-gnu)
set(SCRAMBLE_QEMU_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
