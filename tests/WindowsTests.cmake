# The tests of the Windows build, run under wine (or on Windows). Only the
# test sources that use nothing but the program's own interfaces take
# part; those that stage POSIX situations (mount namespaces, FIFOs,
# permissions as another user, descriptors) stay with the Linux suite.
find_package(GTest REQUIRED)

set(TOVRIN_WINDOWS_TEST_SOURCES
  tests/test_main.cpp
  tests/test_text.cpp
)
add_executable(tovrin_tests ${TOVRIN_WINDOWS_TEST_SOURCES})
target_include_directories(tovrin_tests PRIVATE tests)
target_link_libraries(tovrin_tests PRIVATE tovrin_core GTest::gtest GTest::gmock)
tovrin_set_warnings(tovrin_tests)
# One wine start for the whole program: starting wine per case would cost
# over a second each.
add_test(NAME windows.unit COMMAND tovrin_tests)
