# Cross-compiles the 64-bit Windows console program with Debian's g++-mingw-w64-x86-64; tests
# under Wine, in a 64-bit prefix (cmake/with-wine.sh with WINEARCH=win64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
