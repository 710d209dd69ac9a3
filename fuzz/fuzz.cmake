# libFuzzer targets (clang only, in the sanitizer build: -DQS_SANITIZE=ON). Each fuzz/NAME.cpp
# is a program fuzz_NAME; its seeds are in fuzz/corpus/NAME/. `make fuzz` runs each of them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
# libFuzzer's coverage only where the fuzz targets run: the libraries and the targets
# themselves, not the tests.
foreach(lib qs_common qs_platform_posix qs_platform_null qs_state qs_bridge qs_companions qs_core)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
file(GLOB QS_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
set(QS_FUZZ_TARGETS)
foreach(src ${QS_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  if(name STREQUAL "json_read" OR name STREQUAL "reply_check")
    target_link_libraries(fuzz_${name} PRIVATE qs_common)  # no more than they test
  else()
    target_link_libraries(fuzz_${name} PRIVATE qs_core qs_platform_null)
  endif()
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  list(APPEND QS_FUZZ_TARGETS fuzz_${name})
endforeach()
# The hook server's request path without a socket is the fuzz targets' own.
target_sources(fuzz_hook_request PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/support/serve_bytes.cpp)
target_include_directories(fuzz_hook_request PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
# quellstow-run's reply check is part of that program, not of the core library.
target_sources(fuzz_reply_check PRIVATE ${CMAKE_SOURCE_DIR}/cli/src/reply.cpp)
target_include_directories(fuzz_reply_check PRIVATE ${CMAKE_SOURCE_DIR}/cli/src)
add_custom_target(fuzz_targets DEPENDS ${QS_FUZZ_TARGETS})
