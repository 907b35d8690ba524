# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread model: the win32 one has
# no std::thread or std::mutex), static, and running what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the mingw sysroot and the prefixes the caller adds, never from
# the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# libstdc++ 12 builds std::binary_semaphore on its atomic-wait pool here (there is no futex), and
# that pool can lose a wake-up. std::stop_callback waits on one when a stop request runs the
# callback on another thread: a wait interrupted by a stop then hangs for good, and with it the
# agent's shutdown. winpthreads' POSIX semaphores do not lose it. Every C++ file of the build must
# agree on this (it changes the semaphore's layout).
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

