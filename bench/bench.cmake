# Benchmarks: each bench/NAME.cpp is a program, each bench/NAME.sh a script; `make bench` runs
# them all, one after another. Each prints its figure last.
file(GLOB QS_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
file(GLOB QS_BENCH_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.sh)
set(QS_BENCH_COMMANDS)
foreach(src ${QS_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${src})
  target_link_libraries(bench_${name} PRIVATE qs_core)
  list(APPEND QS_BENCH_COMMANDS COMMAND $<TARGET_FILE:bench_${name}>)
  list(APPEND QS_BENCH_TARGETS bench_${name})
endforeach()
foreach(script ${QS_BENCH_SCRIPTS})
  list(APPEND QS_BENCH_COMMANDS COMMAND bash ${script} ${CMAKE_BINARY_DIR})
endforeach()
add_custom_target(bench ${QS_BENCH_COMMANDS} USES_TERMINAL
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DEPENDS quellstow quellstow-run ${QS_BENCH_TARGETS})
