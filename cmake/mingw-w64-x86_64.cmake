# Cross-building for Windows x86-64 with mingw-w64: the compilers with POSIX threads (std::thread,
# std::mutex and std::jthread come from the winpthreads they link statically), and programs linked
# statically so that they import only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(corvantis_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${corvantis_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${corvantis_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${corvantis_mingw}-windres)

# Libraries and packages come from the mingw-w64 tree only; programs (ninja, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${corvantis_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static zlib rather than its import library, so no zlib DLL travels with the programs.
set(ZLIB_USE_STATIC_LIBS ON)
# g++ 12 emits std::type_info::operator== inline in C++23 while its static libstdc++ defines it as well; the
# two are the same function, so the linker may take either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
