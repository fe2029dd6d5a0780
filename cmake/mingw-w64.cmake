# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads) and run under wine.
# The libraries come from scripts/windows-deps: LK_WIN_DEPS (cache variable or environment)
# names its folder, by default the cache's `current` link.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(lk_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${lk_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${lk_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${lk_triple}-windres)

if(NOT LK_WIN_DEPS)
  if(DEFINED ENV{LK_WIN_DEPS})
    set(lk_deps $ENV{LK_WIN_DEPS})
  elseif(DEFINED ENV{MORVEL_CACHE})
    set(lk_deps $ENV{MORVEL_CACHE}/windows-deps/current)
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(lk_deps $ENV{XDG_CACHE_HOME}/morvel/windows-deps/current)
  else()
    set(lk_deps $ENV{HOME}/.cache/morvel/windows-deps/current)
  endif()
  set(LK_WIN_DEPS ${lk_deps} CACHE PATH "Windows libraries built by scripts/windows-deps")
endif()
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH ${LK_WIN_DEPS} /usr/${lk_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LK_WINE wine REQUIRED)
# Wine maps its shared user data at a fixed address, which a randomized address space takes now
# and then (a start ends with exit code 1): the tests run wine without randomization.
find_program(LK_SETARCH setarch)
set(lk_fixed_layout)
if(LK_SETARCH)
  set(lk_fixed_layout ${LK_SETARCH} -R)
endif()
# Wine turns Windows names into Unix ones through the Unix locale: without a UTF-8 one (a bare
# machine has no LANG) it can make no name beyond ASCII.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
                                  ${lk_fixed_layout} ${LK_WINE})
