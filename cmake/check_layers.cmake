# The include rule of the layers, bottom to top, one folder each:
#   common/ (both programs: files, clocks, JSON, signing)  <  app/src/platform/  <
#   app/src/state/ (records, the shared state, the settings file, the async runtime)  <
#   app/src/bridge/ | app/src/companions/ (never each other)  <  app/src/core/ (the application,
#   with the entry point app/src/main.cpp). quellstow-run's own folder, cli/src/, stands on
#   common/ alone.
# A source file (tests excepted) may include only its own layer and those below it. The
# toolkit's own headers (GTK, GDK, GLib, GIO, WebKit, X11, ayatana, canberra) belong to the
# platform alone: only qs_platform_linux gets their folders, and this check refuses the ones that sit
# in the system's folder (X11/, canberra.h) anywhere else. The operating system's own headers
# (POSIX: unistd.h, fcntl.h, sys/..., dirent.h, pwd.h, sockets, signals, processes) belong to
# the platform, the common library's per-system files (<name>_posix.cpp) and quellstow-run: the
# layers above reach files, clocks, randomness, processes and sockets through those.
# Run as: cmake -DQS_ROOT=<source folder> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

# The layer of a file is the folder it sits in; a file outside these folders has none.
function(layer_of path out)
  set(layer "")
  if(path MATCHES "^common/")
    set(layer common)
  elseif(path MATCHES "^cli/src/")
    set(layer cli)
  elseif(path MATCHES "^app/src/(platform|state|bridge|companions|core)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(path MATCHES "^app/src/[^/]+$")
    set(layer core)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# POSIX and Linux headers, for the platform, the common library and quellstow-run only.
set(os_headers "^#include <(unistd\\.h|fcntl\\.h|sys/|dirent\\.h|pwd\\.h|grp\\.h|poll\\.h|signal\\.h|spawn\\.h|termios\\.h|netdb\\.h|dlfcn\\.h|pthread\\.h|netinet/|arpa/|linux/)")

set(allowed_common common)
set(allowed_cli common cli)
set(allowed_platform common platform)
set(allowed_state common platform state)
set(allowed_bridge common platform state bridge)
set(allowed_companions common platform state companions)
set(allowed_core common platform state bridge companions core)

file(GLOB_RECURSE sources RELATIVE ${QS_ROOT}
  ${QS_ROOT}/common/*.h ${QS_ROOT}/common/*.cpp ${QS_ROOT}/app/src/*.h ${QS_ROOT}/app/src/*.cpp
  ${QS_ROOT}/cli/src/*.h ${QS_ROOT}/cli/src/*.cpp)
set(faults "")
foreach(source ${sources})
  if(source MATCHES "(_test\\.cpp|_testing\\.h|wrapper_test_support\\.h)$")
    continue()
  endif()
  layer_of(${source} from)
  if(from STREQUAL "")
    string(APPEND faults "  ${source} sits in no layer's folder\n")
    continue()
  endif()
  if(NOT from STREQUAL "platform")
    file(STRINGS ${QS_ROOT}/${source} toolkit REGEX "^#include <(gtk|gdk|glib|gio|webkit|X11|libayatana|canberra)")
    if(toolkit)
      string(APPEND faults "  ${source} (${from}) includes a toolkit header: ${toolkit}\n")
    endif()
  endif()
  # In common/ only the files of one system (name_posix.cpp) make system calls.
  if(NOT from MATCHES "^(platform|common|cli)$" OR
     (from STREQUAL "common" AND NOT source MATCHES "_posix\\.cpp$"))
    file(STRINGS ${QS_ROOT}/${source} system REGEX "${os_headers}")
    if(system)
      string(APPEND faults "  ${source} (${from}) includes an operating-system header: ${system}\n")
    endif()
  endif()
  file(STRINGS ${QS_ROOT}/${source} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    set(target "")
    set(bases app/src/ "")
    if(from STREQUAL "cli")
      set(bases cli/src/ "")
    endif()
    foreach(base ${bases})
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
