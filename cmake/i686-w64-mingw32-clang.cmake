# Compiles the 32-bit Windows sources with Debian's clang against Debian's mingw-w64 headers,
# so that a second compiler and clang-tidy check them. Compiling only: clang's objects do not
# link with the C++ library that mingw-w64's GCC built (clang 14 and GCC 12 seen: thread-local
# variables without emutls, and type_info::operator== defined twice).
include(${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
# The checks of the compilers and of the thread library build no program, for the same reason.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Debian keeps mingw-w64's C++ headers in a directory named after GCC's version and thread
# model (12-posix), which clang 14 does not take for a GCC installation, so it is named here.
execute_process(COMMAND ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE scramble_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
cmake_path(GET scramble_libgcc PARENT_PATH scramble_gcc_dir)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${scramble_gcc_dir}/include/c++ \
-isystem ${scramble_gcc_dir}/include/c++/${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32")
