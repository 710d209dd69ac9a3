# The include rule of the layers, bottom to top:
#   common, sign  <  platform  <  state (records, the shared state, the settings file, the
#   async runtime)  <  bridge | companions (never each other)  <  the application (core).
# A source file (tests excepted) may include only its own layer and those below it. The
# toolkit's own headers (GTK, GDK, GLib, GIO, WebKit, X11, ayatana, canberra) belong to the
# platform alone: only qs_platform gets their folders, and this check refuses the ones that sit
# in the system's folder (X11/, canberra.h) anywhere else. The operating system's own headers
# (POSIX: unistd.h, fcntl.h, sys/..., dirent.h, pwd.h, sockets, signals, processes) belong to
# the platform and the common library: the layers above reach files, clocks, randomness,
# processes and sockets through those two.
# Run as: cmake -DQS_ROOT=<source folder> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(state_files core/state.h core/state.cpp core/config.h core/config.cpp core/runtime.h
  core/runtime.cpp)

function(layer_of path out)
  if(path MATCHES "^common/")
    set(${out} common PARENT_SCOPE)
  elseif(path MATCHES "^cli/src/sign")
    set(${out} sign PARENT_SCOPE)
  elseif(path MATCHES "^app/src/platform/")
    set(${out} platform PARENT_SCOPE)
  elseif(path MATCHES "^app/src/records/")
    set(${out} state PARENT_SCOPE)
  elseif(path MATCHES "^app/src/bridge/")
    set(${out} bridge PARENT_SCOPE)
  elseif(path MATCHES "^app/src/companions/")
    set(${out} companions PARENT_SCOPE)
  elseif(path MATCHES "^app/src/(.*)$")
    if(CMAKE_MATCH_1 IN_LIST state_files)
      set(${out} state PARENT_SCOPE)
    else()
      set(${out} app PARENT_SCOPE)
    endif()
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# POSIX and Linux headers, for the platform and the common library only.
set(os_headers "^#include <(unistd\\.h|fcntl\\.h|sys/|dirent\\.h|pwd\\.h|grp\\.h|poll\\.h|signal\\.h|spawn\\.h|termios\\.h|netdb\\.h|dlfcn\\.h|pthread\\.h|netinet/|arpa/|linux/)")

set(allowed_common common)
set(allowed_sign common sign)
set(allowed_platform common platform)
set(allowed_state common sign platform state)
set(allowed_bridge common sign platform state bridge)
set(allowed_companions common sign platform state companions)
set(allowed_app common sign platform state bridge companions app)

file(GLOB_RECURSE sources RELATIVE ${QS_ROOT}
  ${QS_ROOT}/common/*.h ${QS_ROOT}/common/*.cpp ${QS_ROOT}/app/src/*.h ${QS_ROOT}/app/src/*.cpp)
set(faults "")
foreach(source ${sources})
  if(source MATCHES "_test\\.cpp$")
    continue()
  endif()
  layer_of(${source} from)
  if(NOT from STREQUAL "platform")
    file(STRINGS ${QS_ROOT}/${source} toolkit REGEX "^#include <(gtk|gdk|glib|gio|webkit|X11|libayatana|canberra)")
    if(toolkit)
      string(APPEND faults "  ${source} (${from}) includes a toolkit header: ${toolkit}\n")
    endif()
  endif()
  if(NOT from STREQUAL "platform" AND NOT from STREQUAL "common")
    file(STRINGS ${QS_ROOT}/${source} system REGEX "${os_headers}")
    if(system)
      string(APPEND faults "  ${source} (${from}) includes an operating-system header: ${system}\n")
    endif()
  endif()
  file(STRINGS ${QS_ROOT}/${source} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    set(target "")
    foreach(base app/src/ "" cli/src/)
      if(EXISTS ${QS_ROOT}/${base}${name})
        set(target ${base}${name})
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      continue()
    endif()
    layer_of(${target} to)
    if(NOT to IN_LIST allowed_${from})
      string(APPEND faults "  ${source} (${from}) includes ${name} (${to})\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "An include reaches up or sideways across the layers:\n${faults}")
endif()
