# A static Linux program for x86-64 against musl: it runs on any x86-64 Linux, whatever its
# C library, or none.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
