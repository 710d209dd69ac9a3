# The real Claude Code CLI (installed into tests/e2e/node_modules by scripts/install-deps)
# against the scripted fake API, with quellstow on a private X display, inside a
# loopback-only network namespace so nothing leaves the machine.
set(QS_CLAUDE_BIN ${CMAKE_CURRENT_LIST_DIR}/node_modules/@anthropic-ai/claude-code/bin/claude.exe)
if(EXISTS ${QS_CLAUDE_BIN})
  add_test(NAME e2e_claude_code
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-isolated.sh ${CMAKE_BINARY_DIR} ${QS_CLAUDE_BIN}
            ${CMAKE_BINARY_DIR}/test-artifacts/e2e)
  set_tests_properties(e2e_claude_code PROPERTIES TIMEOUT 1500)
else()
  message(WARNING "Claude Code is not installed in tests/e2e: the end-to-end test is not registered")
endif()
