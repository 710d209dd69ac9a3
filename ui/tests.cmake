# Page tests: the unit and component tests (Vitest, jsdom) and the built page
# in Debian's Chromium with a fake bridge (playwright-core, no browser download).
# scripts/install-deps has already run `npm ci` in ui/.
find_program(QS_NPM npm)
find_program(QS_NODE node)
if(QS_NPM AND QS_NODE)
  set(QS_UI_DIR ${CMAKE_CURRENT_LIST_DIR})
  # Each test file of the page is a test of its own (vitest run on that one file), picked up by
  # name: src/**/*.test.ts(x), as vitest finds them.
  file(GLOB_RECURSE QS_UI_TEST_FILES CONFIGURE_DEPENDS
    ${QS_UI_DIR}/src/*.test.ts ${QS_UI_DIR}/src/*.test.tsx)
  foreach(file IN LISTS QS_UI_TEST_FILES)
    file(RELATIVE_PATH name ${QS_UI_DIR}/src ${file})
    add_test(NAME ui_unit/${name}
      COMMAND ${QS_UI_DIR}/node_modules/.bin/vitest run ${file}
      WORKING_DIRECTORY ${QS_UI_DIR})
    set_tests_properties(ui_unit/${name} PROPERTIES TIMEOUT 300 LABELS ui)
  endforeach()
  # The program's event payloads against the page's types, and the windows the program sends
  # each event to against the pages that listen for it (src/page_events.test.ts): the C++ tests
  # write a sample of each event from the program's writers, and the windows each reached, first.
  add_test(NAME page_event_samples
    COMMAND quellstow_tests --gtest_filter=PageEvents.WritesSamplesOfEachEventForThePage)
  set_tests_properties(page_event_samples PROPERTIES FIXTURES_SETUP page_event_samples)
  add_test(NAME page_event_windows
    COMMAND quellstow_tests --gtest_filter=PageEvents.EachEventIsSentByTheProgramToItsWindow)
  set_tests_properties(page_event_windows PROPERTIES FIXTURES_SETUP page_event_samples)
  set_tests_properties(ui_unit/page_events.test.ts PROPERTIES FIXTURES_REQUIRED page_event_samples
    ENVIRONMENT "QS_PAGE_EVENT_SAMPLES=${CMAKE_BINARY_DIR}/page-event-samples.json;QS_PAGE_EVENT_WINDOWS=${CMAKE_BINARY_DIR}/page-event-windows.json")
  # The island against the program's statuses (src/island/statuses.test.tsx): the C++ test
  # writes the page's name of each status first.
  add_test(NAME live_statuses_sample
    COMMAND quellstow_tests --gtest_filter=LiveStatuses.WritesEachStatusForThePage)
  set_tests_properties(live_statuses_sample PROPERTIES FIXTURES_SETUP live_statuses_sample)
  set_tests_properties(ui_unit/island/statuses.test.tsx PROPERTIES FIXTURES_REQUIRED live_statuses_sample
    ENVIRONMENT QS_LIVE_STATUSES=${CMAKE_BINARY_DIR}/live-statuses.json)
  # The settings the page may change against its types and its settings page
  # (src/settings/settings_keys.test.tsx): the C++ test writes them from the key table first.
  add_test(NAME page_settings_sample
    COMMAND quellstow_tests --gtest_filter=Config.WritesTheSettingsThePageChangesForThePage)
  set_tests_properties(page_settings_sample PROPERTIES FIXTURES_SETUP page_settings_sample)
  set_tests_properties(ui_unit/settings/settings_keys.test.tsx PROPERTIES FIXTURES_REQUIRED page_settings_sample
    ENVIRONMENT QS_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/page-settings.json)
  # The whole page type-checked, tests included (tsconfig.json).
  add_test(NAME ui_types COMMAND ${QS_UI_DIR}/node_modules/.bin/tsc --noEmit -p ${QS_UI_DIR})
  set_tests_properties(ui_types PROPERTIES TIMEOUT 300 LABELS ui)

  # The policy the program serves with its page, printed from the program's own code.
  add_executable(page_policy ${CMAKE_SOURCE_DIR}/tools/page_policy.cpp)
  target_link_libraries(page_policy PRIVATE qs_core qs_platform_null)

  # Built into the build folder, so a test run never touches ui/dist.
  set(QS_UI_E2E_DIST ${CMAKE_BINARY_DIR}/ui-e2e-dist)
  set(QS_UI_ARTIFACTS ${CMAKE_BINARY_DIR}/test-artifacts/ui)
  add_test(NAME ui_page
    COMMAND sh -c "${QS_NPM} exec --no -- vite build --logLevel error --outDir '${QS_UI_E2E_DIST}' --emptyOutDir && ${QS_NODE} e2e/run.mjs '${QS_UI_E2E_DIST}' '${QS_UI_ARTIFACTS}' '$<TARGET_FILE:page_policy>'"
    WORKING_DIRECTORY ${QS_UI_DIR})
  set_tests_properties(ui_page PROPERTIES TIMEOUT 300 LABELS ui)
else()
  message(WARNING "npm or node is missing: the page tests are not registered")
endif()
