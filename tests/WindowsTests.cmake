# The unit tests of the Windows build, run under wine (or on Windows) by
# `make test-windows`. They are the suites that use nothing but the
# program's own interfaces, and the Windows forms of the platform layer
# (test_windows.cpp). The rest of the Linux suite stages POSIX situations
# (mount namespaces, FIFOs, permissions as another user, descriptors and
# symbolic links made with POSIX calls, libvips-made images) through
# tests/test_support and stays with `make test`; the end-to-end run of
# tovrin.exe is tests/windows/ (built in the Linux tree, see Tests.cmake).
find_package(GTest REQUIRED)

add_executable(tovrin_tests
  tests/test_main.cpp
  tests/test_text.cpp
  tests/test_json_io.cpp
  tests/test_matcher.cpp
  tests/test_matcher_oracle.cpp
  tests/test_windows.cpp
)
target_include_directories(tovrin_tests PRIVATE tests)
target_link_libraries(tovrin_tests PRIVATE tovrin_core GTest::gtest GTest::gmock)
tovrin_set_warnings(tovrin_tests)
# One wine start for the whole program: a start per case would cost over
# a second each.
add_test(NAME windows.unit COMMAND tovrin_tests)
