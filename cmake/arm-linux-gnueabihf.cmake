# Cross-compiles for Linux on 32-bit ARM, hard float, with Debian's g++-arm-linux-gnueabihf;
# tests under qemu.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SCRAMBLE_TRIPLE arm-linux-gnueabihf)
set(SCRAMBLE_QEMU_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
