# The part of the musl toolchain files that is the same for every processor: they set
# CMAKE_SYSTEM_PROCESSOR and include this file. Debian has no C++ compiler for musl; zig carries
# clang with musl and libc++ for every Linux target, so one compiler builds both static
# programs. It is the zig on the PATH, or the one that SCRAMBLE_ZIG names; CONTRIBUTING.md says
# which version CI installs, and from where.
set(CMAKE_SYSTEM_NAME Linux)

find_program(SCRAMBLE_ZIG zig REQUIRED)
# Every try_compile reads this file again, and finds the same zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SCRAMBLE_ZIG)

set(scramble_target ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
set(CMAKE_C_COMPILER ${SCRAMBLE_ZIG} cc -target ${scramble_target})
set(CMAKE_CXX_COMPILER ${SCRAMBLE_ZIG} c++ -target ${scramble_target})
# The host's archiver may not read the target's objects; zig's reads them all.
foreach(language C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "${SCRAMBLE_ZIG} ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "${SCRAMBLE_ZIG} ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_FINISH "${SCRAMBLE_ZIG} ranlib <TARGET>")
endforeach()

# cpack strips the program with Debian's binutils for the target, which the host's may not read.
find_program(CMAKE_STRIP NAMES ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu-strip strip)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
