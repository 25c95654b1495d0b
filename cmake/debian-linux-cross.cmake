# Cross-compiles for Linux on another processor with Debian's cross compiler for
# SCRAMBLE_TRIPLE (g++-<triple>), and runs the programs under qemu's user-mode emulation for
# SCRAMBLE_QEMU_PROCESSOR (qemu-user or qemu-user-static). Included by the toolchain file of
# each processor, which sets CMAKE_SYSTEM_PROCESSOR and those two.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${SCRAMBLE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SCRAMBLE_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${SCRAMBLE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator takes the loader and libraries from the cross toolchain's tree, so the programs
# run on any machine with qemu, whether or not it hands them to qemu by itself.
find_program(SCRAMBLE_QEMU_PROGRAM NAMES qemu-${SCRAMBLE_QEMU_PROCESSOR}
                                         qemu-${SCRAMBLE_QEMU_PROCESSOR}-static)
if(SCRAMBLE_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SCRAMBLE_QEMU_PROGRAM} -L ${CMAKE_FIND_ROOT_PATH})
endif()
