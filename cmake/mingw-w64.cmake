# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads): the Windows tests that run
# under Wine (tests/windows, scripts/check-windows-wine) and the till itself (the "mingw" preset,
# scripts/check-windows-gui), whose libraries scripts/build-windows-deps keeps in TAVRIK_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The folder of the Windows libraries (Qt, SQLite, libcrypto, libcurl, nlohmann/json) built from Debian's
# sources: searched before the compiler's own folder.
if(NOT TAVRIK_MINGW_PREFIX AND DEFINED ENV{TAVRIK_MINGW_PREFIX})
  set(TAVRIK_MINGW_PREFIX "$ENV{TAVRIK_MINGW_PREFIX}")
endif()
if(TAVRIK_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TAVRIK_MINGW_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${TAVRIK_MINGW_PREFIX}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIK_MINGW_PREFIX)
endif()
