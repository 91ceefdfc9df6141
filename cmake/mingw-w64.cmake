# Cross build for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake --preset windows   (build-windows/, CMakePresets.json)
# Needs the package g++-mingw-w64-x86-64-posix (the -posix compilers; the
# meta-package g++-mingw-w64-x86-64 would switch to the win32 thread model),
# and wine to run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Headers and libraries from the mingw-w64 tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static programs: without the compiler's runtime DLLs beside them they
# would not start (wine ends them with status 53).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests, and test discovery, run the Windows programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
