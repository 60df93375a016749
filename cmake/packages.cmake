# emberline_package(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
#
# Declares the static library emberline_<name> for src/<name> with its includes rooted at src/, and, when
# test sources are given, the test executable emberline_<name>_test registered with CTest.
function(emberline_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(emberline_${name} STATIC ${PKG_SOURCES})
  target_include_directories(emberline_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(emberline_${name} PUBLIC ${PKG_DEPS})
  if(EMBERLINE_TESTS AND PKG_TESTS)
    add_executable(emberline_${name}_test ${PKG_TESTS})
    emberline_test_debug_info(emberline_${name}_test)
    target_link_libraries(emberline_${name}_test PRIVATE emberline_${name} ${PKG_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    target_compile_definitions(emberline_${name}_test
                               PRIVATE EMBERLINE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(emberline_${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
endfunction()
