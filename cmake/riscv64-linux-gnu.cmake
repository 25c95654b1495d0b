# Cross-compiles for Linux on 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; tests under
# qemu.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SCRAMBLE_TRIPLE riscv64-linux-gnu)
set(SCRAMBLE_QEMU_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
