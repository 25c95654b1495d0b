# Cross-compiles the 32-bit Windows console program with Debian's g++-mingw-w64-i686; tests
# under Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
