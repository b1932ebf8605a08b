# The end-to-end test of the window: the real kelo under Xvfb, driven by
# WebKitWebDriver through an npm WebDriver client (tests/e2e). Registered only
# where its tools exist.
find_program(KELO_NODE node)
find_program(KELO_WEBKIT_DRIVER WebKitWebDriver)
find_program(KELO_XVFB_RUN xvfb-run)
if(KELO_NODE AND KELO_NPM AND KELO_WEBKIT_DRIVER AND KELO_XVFB_RUN)
  enable_testing()
  add_test(NAME window_e2e
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/run.sh window.e2e.mjs $<TARGET_FILE:kelo> ${CMAKE_BINARY_DIR}/e2e-artifacts)
  set_tests_properties(window_e2e PROPERTIES LABELS e2e TIMEOUT 400 COST 25)
  # The window test itself, run against a back end whose gateway cannot
  # start: it has to fail.
  add_test(NAME window_unready_e2e
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/run.sh window_unready.e2e.mjs $<TARGET_FILE:kelo>
      ${CMAKE_BINARY_DIR}/e2e-artifacts/window-unready)
  set_tests_properties(window_unready_e2e PROPERTIES LABELS e2e TIMEOUT 400 COST 20)
else()
  message(STATUS "End-to-end test of the window skipped: node, npm, WebKitWebDriver or xvfb-run missing")
endif()
