# The unit tests of the Windows build, run under wine (or on Windows) by
# `make test-windows`: the suites of the Linux build that stage nothing
# but files and folders, and the Windows forms of the platform layer
# (test_windows.cpp). Cases that stage POSIX situations (pipes, devices,
# symbolic links, permissions as another user, mount namespaces) skip
# themselves here, saying why; what tests/test_support does through the
# system is test_support-win32.cpp. The suites that need a terminal, a
# POSIX descriptor API or libvips-made pictures stay with `make test`;
# the end-to-end run of tovrin.exe is tests/windows/ (built in the Linux
# tree, see Tests.cmake).
find_package(GTest REQUIRED)

include(tests/TestSources.cmake)
add_executable(tovrin_tests ${TOVRIN_TEST_SOURCES})
target_include_directories(tovrin_tests PRIVATE tests)
target_link_libraries(tovrin_tests PRIVATE tovrin_core GTest::gtest GTest::gmock)
tovrin_set_warnings(tovrin_tests)
# One wine start for the whole program: a start per case would cost over
# a second each.
add_test(NAME windows.unit COMMAND tovrin_tests)

# The perceptual hash of each picture below a folder, for comparing the
# Linux and the Windows decoders (scripts/phash-compare); not a test.
add_executable(tovrin_phash_print tests/fingerprint/phash_print.cpp)
target_link_libraries(tovrin_phash_print PRIVATE tovrin_core)
tovrin_set_warnings(tovrin_phash_print)
