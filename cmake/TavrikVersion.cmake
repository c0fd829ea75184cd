# The one place of the program's version: the version of the release and its build number. Everything
# that shows or compares a version takes it from here: the Windows version resource ("1.0.0+5"), the
# version the program reports on Linux, the installer and the published latest.json. Each release raises
# the build by at least one; the release builder does it with -DTAVRIK_BUILD=N.
#
# Included by the project before project(), and run as a script by the developer scripts:
#   cmake -DOUT=path/tavrik_version.h -P cmake/TavrikVersion.cmake   writes the version header
#   cmake -DPRINT=ON -P cmake/TavrikVersion.cmake                     prints "1.0.0 5"
set(TAVRIK_VERSION 1.0.0)
set(TAVRIK_DEFAULT_BUILD 5)

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED TAVRIK_BUILD)
    set(TAVRIK_BUILD ${TAVRIK_DEFAULT_BUILD})
  endif()
else()
  set(TAVRIK_BUILD ${TAVRIK_DEFAULT_BUILD} CACHE STRING "Build number of this release (raise it for every release)")
endif()
if(NOT TAVRIK_BUILD MATCHES "^[1-9][0-9]*$" OR TAVRIK_BUILD GREATER 65535)
  message(FATAL_ERROR "TAVRIK_BUILD must be a whole number from 1 to 65535, not '${TAVRIK_BUILD}'")
endif()
string(REPLACE "." ";" _tavrik_parts "${TAVRIK_VERSION}")
list(GET _tavrik_parts 0 TAVRIK_VERSION_MAJOR)
list(GET _tavrik_parts 1 TAVRIK_VERSION_MINOR)
list(GET _tavrik_parts 2 TAVRIK_VERSION_PATCH)
set(TAVRIK_VERSION_TEXT "${TAVRIK_VERSION}+${TAVRIK_BUILD}")

# Writes the header that C++ sources and the resource script include.
function(tavrik_write_version_header out)
  file(CONFIGURE OUTPUT "${out}" CONTENT [[
// Generated from cmake/TavrikVersion.cmake: do not edit.
#ifndef TAVRIK_VERSION_H
#define TAVRIK_VERSION_H
#define TAVRIK_VERSION_MAJOR @TAVRIK_VERSION_MAJOR@
#define TAVRIK_VERSION_MINOR @TAVRIK_VERSION_MINOR@
#define TAVRIK_VERSION_PATCH @TAVRIK_VERSION_PATCH@
#define TAVRIK_BUILD @TAVRIK_BUILD@
#define TAVRIK_VERSION_TEXT "@TAVRIK_VERSION_TEXT@"
#endif
]] @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(DEFINED OUT)
    tavrik_write_version_header("${OUT}")
  endif()
  if(PRINT)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${TAVRIK_VERSION} ${TAVRIK_BUILD}")
  endif()
endif()
