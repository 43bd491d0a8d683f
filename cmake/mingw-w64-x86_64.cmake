# Cross build for Windows x64 with Debian's mingw-w64 (the -posix compilers, whose libstdc++ has
# std::thread and std::mutex). Tests run under Wine through tools/wine/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs (brotli, node, ...) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their C and C++ runtimes: Wine (and a user's machine) has no MinGW DLLs, and a
# dynamically linked libstdc++ fails to start under Wine with exit code 53 and no message.
#
# --allow-multiple-definition: in C++23 mode g++ 12's <typeinfo> defines type_info::operator== inline,
# while the static libstdc++ of mingw-w64 also carries it out of line (tinfo.o), and the PE linker
# rejects the pair (a known problem of g++ 12 with mingw). Both are the same comparison of the
# mangled names, so keeping the first is safe.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# ctest and gtest_discover_tests run the test executables through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine/wine-run)
