# Cross-build for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread and std::mutex on winpthreads). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KSS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KSS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KSS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KSS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KSS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their runtime (libstdc++, libgcc, winpthreads) inside,
# so they run from any folder, under Wine or on a machine without mingw.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every program the build runs (test discovery, ctest) goes through Wine in
# the build folder's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
