# Tests of the running program: each starts Xvfb, a D-Bus session bus, openbox and xcompmgr
# on a free display, then quellstow with its own temporary folders, and ends them by pid.
# The page is driven through WebKitWebDriver; a screenshot of the island is kept in
# build/test-artifacts/.
add_executable(desktop_tests tests/desktop/desktop_test.cpp)
target_link_libraries(desktop_tests PRIVATE GTest::gtest_main CURL::libcurl
  nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(desktop_tests PRIVATE
  QS_APP_BINARY="$<TARGET_FILE:quellstow>" QS_RUN_BINARY="$<TARGET_FILE:quellstow-run>"
  QS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QS_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
add_dependencies(desktop_tests quellstow quellstow-run)
# One binary, one display: its tests run one after another.
add_test(NAME desktop COMMAND desktop_tests)
set_tests_properties(desktop PROPERTIES TIMEOUT 300 RUN_SERIAL FALSE)
