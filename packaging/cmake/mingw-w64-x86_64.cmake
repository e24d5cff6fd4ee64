# Cross-builds the Windows agent with Debian's mingw-w64 (posix threads) and
# runs its tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Only the mingw sysroot and the dependency cache are searched for libraries
# and headers; the build machine's own never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${AGENT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine in one prefix per build folder (scripts/wine-run).
get_filename_component(AGENT_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${AGENT_SOURCE_ROOT}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)
