# Tests of the running program: each test runs on a desktop of its own that
# scripts/desktop-session starts (Xvfb on a free display, openbox, xcompmgr, a session bus) and
# ends with it (qs_desktop_tests); each test starts quellstow with its own temporary folders and
# ends it by pid.
# The page is driven through WebKitWebDriver; a screenshot of the island is kept in
# build/test-artifacts/.
add_executable(desktop_tests tests/desktop/desktop_test.cpp)
target_compile_options(desktop_tests PRIVATE ${QS_TEST_COMPILE_OPTIONS})
target_link_libraries(desktop_tests PRIVATE GTest::gtest_main CURL::libcurl
  nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(desktop_tests PRIVATE
  QS_APP_BINARY="$<TARGET_FILE:quellstow>" QS_RUN_BINARY="$<TARGET_FILE:quellstow-run>"
  QS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QS_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
add_dependencies(desktop_tests quellstow quellstow-run)
# Each test on a desktop of its own (qs_desktop_tests).
qs_desktop_tests(desktop_tests desktop 600)

# The self-update test needs a quellstow that trusts a key the test can sign with: a key pair
# is made here, in the build folder, and a copy of quellstow is linked with its public half.
set(QS_UPDATE_TEST_DIR ${CMAKE_BINARY_DIR}/update-test)
add_custom_command(
  OUTPUT ${QS_UPDATE_TEST_DIR}/key.sec ${QS_UPDATE_TEST_DIR}/update_test_key.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QS_UPDATE_TEST_DIR}
  COMMAND sh -c "minisign -G -W -f -p key.pub -s key.sec >/dev/null && printf '%s\\n' '#include \"core/context.h\"' \"std::string_view update_pubkey() { return \\\"$(base64 -w0 key.pub)\\\"; }\" > update_test_key.cpp"
  WORKING_DIRECTORY ${QS_UPDATE_TEST_DIR}
  COMMENT "Making the update test's key pair"
  VERBATIM)
add_executable(quellstow-update-test app/src/main.cpp ${QS_UPDATE_TEST_DIR}/update_test_key.cpp)
target_link_libraries(quellstow-update-test PRIVATE qs_core qs_platform_linux)
target_include_directories(desktop_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/app/src)
target_link_libraries(desktop_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto Boost::headers)
target_compile_definitions(desktop_tests PRIVATE
  QS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QS_BUILD_DIR="${CMAKE_BINARY_DIR}"
  QS_UPDATE_APP="$<TARGET_FILE:quellstow-update-test>" QS_UPDATE_KEY="${QS_UPDATE_TEST_DIR}/key.sec")
add_dependencies(desktop_tests quellstow-update-test install_package)
# The island watchdog and the answer keys; where the island is (workspaces, minimized
# full-screen windows, frameless ones, the desktop shown, two monitors): each a binary of its
# own, with the tests' X client.
pkg_check_modules(QS_TEST_X11 REQUIRED IMPORTED_TARGET x11 xext xtst)
function(qs_desktop_x11_tests target source)
  add_executable(${target} ${source})
  target_compile_options(${target} PRIVATE ${QS_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE GTest::gtest_main CURL::libcurl
    nlohmann_json::nlohmann_json Threads::Threads PkgConfig::QS_TEST_X11)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    QS_APP_BINARY="$<TARGET_FILE:quellstow>" QS_RUN_BINARY="$<TARGET_FILE:quellstow-run>"
    QS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QS_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
  add_dependencies(${target} quellstow quellstow-run)
  qs_desktop_tests(${target} desktop 600)
endfunction()
qs_desktop_x11_tests(desktop_companion_tests tests/desktop/companions_test.cpp)
qs_desktop_x11_tests(desktop_placement_tests tests/desktop/placement_test.cpp)

# The tests whose outcome rests on the window manager's own rules (stacking over a full-screen
# window, minimizing, placing a window mapped again, work areas, workspaces) run a second time
# under metacity: one ctest entry each, named after the test with _metacity.
function(qs_metacity_tests target)
  foreach(name IN LISTS ARGN)
    add_test(NAME Desktop.${name}_metacity
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop-session --wm metacity --
        $<TARGET_FILE:${target}> --gtest_filter=Desktop.${name})
    set_tests_properties(Desktop.${name}_metacity PROPERTIES TIMEOUT 600 LABELS desktop)
  endforeach()
endfunction()
qs_metacity_tests(desktop_companion_tests
  AFullScreenWindowHidesTheIslandOrHasItOnTop
  AFramedWindowCoveringTheMonitorIsFullScreen
  TheIslandSitsBelowATopPanel)
qs_metacity_tests(desktop_placement_tests
  TheIslandIsOnEveryWorkspaceAndComesBackToTheTopCentre
  MinimizingAFullScreenWindowLeavesTheIslandShown
  WithMonitorCursorTheIslandFollowsThePointer
  WithMonitorCursorAnIslandWhoseMonitorWentGoesToOneThatIsThere
  AFullScreenWindowOnTheOtherMonitorLeavesTheIsland
  AFramelessWindowAsLargeAsTheScreenHasTheSameIslandOverIt
  ShowingTheDesktopLeavesTheIslandAndItsAsksOnTheScreen)
# The island's window on the real screen, frame by frame, and the pointer around its panel.
qs_desktop_x11_tests(desktop_island_tests tests/desktop/island_test.cpp)
qs_metacity_tests(desktop_island_tests
  ThePanelOpensAndClosesWithoutTheIslandVanishing
  AClosingPanelOfAnIslandHiddenWhenIdleLeavesNoSliceBehind
  ClicksJustBelowTheOpenPanelReachTheWindowBelow
  TheSettingsWindowOpensBelowTheIslandsStripUnderATopPanel)
