# Cross-compiles for Linux on IBM Z (s390x), a big-endian processor, with Debian's
# g++-s390x-linux-gnu; tests under qemu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SCRAMBLE_TRIPLE s390x-linux-gnu)
set(SCRAMBLE_QEMU_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
