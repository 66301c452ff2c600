find_package(GTest REQUIRED)
include(GoogleTest)

# The tests' helpers, their system side chosen like the program's.
set(TOVRIN_TEST_SUPPORT tests/support/test_support.cpp tests/support/test_support-${TOVRIN_OS}.cpp)

# One unit-test executable over the core library.
include(tests/TestSources.cmake)
add_executable(tovrin_tests ${TOVRIN_TEST_SOURCES})
target_include_directories(tovrin_tests PRIVATE tests)
target_link_libraries(tovrin_tests PRIVATE tovrin_core GTest::gtest GTest::gmock)
tovrin_set_warnings(tovrin_tests)
gtest_discover_tests(tovrin_tests DISCOVERY_TIMEOUT 60)

# End-to-end tests run the real binary on real folders, some under a
# pseudo-terminal; they find the binary through TOVRIN_BIN.
file(GLOB TOVRIN_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.cpp)
add_executable(tovrin_e2e ${TOVRIN_E2E_SOURCES} tests/support/test_main.cpp ${TOVRIN_TEST_SUPPORT}
  tests/support/inventory.cpp)
target_include_directories(tovrin_e2e PRIVATE tests tests/e2e)
# SQLite: a live database in the tree, as browsers and mail programs keep them.
find_package(SQLite3 REQUIRED)
target_link_libraries(tovrin_e2e PRIVATE tovrin_core GTest::gtest GTest::gmock util SQLite::SQLite3)
target_compile_definitions(tovrin_e2e PRIVATE TOVRIN_BIN="$<TARGET_FILE:tovrin>"
  TOVRIN_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
tovrin_set_warnings(tovrin_e2e)
add_dependencies(tovrin_e2e tovrin)
gtest_discover_tests(tovrin_e2e DISCOVERY_TIMEOUT 60)

# Perceptual hashes of real image files: the fixtures are made with libvips
# at run time, so these join the test binary only when images are built in.
if(TOVRIN_WITH_IMAGES)
  target_sources(tovrin_tests PRIVATE tests/support/image_fixtures.cpp tests/fingerprint/test_phash_images.cpp tests/fingerprint/test_phash_oracle.cpp
    tests/group/test_matcher_visual.cpp
    tests/console/test_preview_images.cpp tests/image/test_jpeg_reader.cpp tests/image/test_decode_bounds.cpp
    tests/image/test_image_decoder.cpp
    src/image/jpeg_reader.cpp src/image/gif_reader.cpp)
  target_link_libraries(tovrin_tests PRIVATE PkgConfig::VIPS JPEG::JPEG GIF::GIF)
  # Pictures for the end-to-end tests of the previews.
  target_sources(tovrin_e2e PRIVATE tests/support/image_fixtures.cpp)
  target_link_libraries(tovrin_e2e PRIVATE PkgConfig::VIPS)
endif()


# The previews read pictures on several threads at once, and a fault
# between threads shows only now and then: the preview and decoder suites
# run again and again in one entry, so that a single crash fails the suite.
if(TOVRIN_WITH_IMAGES)
  add_test(NAME repeated.previews_and_decoders COMMAND tovrin_tests
    "--gtest_filter=GroupPreviewTest.*:ThumbnailTest.*:EmbeddedThumbnailTest.*:JpegReaderTest.*:DecodeBoundsTest.*"
    --gtest_repeat=6 --gtest_brief=1)
  set_tests_properties(repeated.previews_and_decoders PROPERTIES TIMEOUT 240)
endif()

# The program must also work without image support: a core built without
# libvips and a small test binary over it.
if(TOVRIN_WITH_IMAGES)
  tovrin_add_core(tovrin_core_noimg OFF)
  set(TOVRIN_NOIMG_CORE tovrin_core_noimg)
else()
  set(TOVRIN_NOIMG_CORE tovrin_core)
endif()
add_executable(tovrin_tests_noimg tests/fingerprint/test_hasher_noimg.cpp tests/support/test_main.cpp ${TOVRIN_TEST_SUPPORT})
target_include_directories(tovrin_tests_noimg PRIVATE tests)
target_link_libraries(tovrin_tests_noimg PRIVATE ${TOVRIN_NOIMG_CORE} GTest::gtest)
tovrin_set_warnings(tovrin_tests_noimg)
gtest_discover_tests(tovrin_tests_noimg TEST_PREFIX "noimg." DISCOVERY_TIMEOUT 60)

# The mover on a file system whose rename cannot refuse to replace: the
# program defines renameat2 and linkat itself, so it is a program of its own.
add_executable(tovrin_tests_noreplace tests/quarantine/test_mover_without_noreplace.cpp tests/support/test_main.cpp
  ${TOVRIN_TEST_SUPPORT})
target_include_directories(tovrin_tests_noreplace PRIVATE tests)
target_link_libraries(tovrin_tests_noreplace PRIVATE tovrin_core GTest::gtest)
tovrin_set_warnings(tovrin_tests_noreplace)
gtest_discover_tests(tovrin_tests_noreplace DISCOVERY_TIMEOUT 60)

# tovrin.exe end to end under wine, driven from here (`make test-windows`
# builds and runs it): not part of this suite, it needs the Windows build.
if(TOVRIN_WITH_IMAGES)
  add_executable(tovrin_wine_e2e EXCLUDE_FROM_ALL tests/windows/test_wine_e2e.cpp tests/support/image_fixtures.cpp
    tests/support/inventory.cpp
    tests/support/test_main.cpp ${TOVRIN_TEST_SUPPORT})
  target_include_directories(tovrin_wine_e2e PRIVATE tests)
  target_link_libraries(tovrin_wine_e2e PRIVATE tovrin_core GTest::gtest PkgConfig::VIPS)
  target_compile_definitions(tovrin_wine_e2e PRIVATE TOVRIN_BIN="$<TARGET_FILE:tovrin>")
  tovrin_set_warnings(tovrin_wine_e2e)
  add_dependencies(tovrin_wine_e2e tovrin)
endif()

# The perceptual hash of each picture below a folder, for comparing the
# Linux and the Windows decoders (scripts/phash-compare); not a test.
add_executable(tovrin_phash_print EXCLUDE_FROM_ALL tests/fingerprint/phash_print.cpp)
target_link_libraries(tovrin_phash_print PRIVATE tovrin_core)
tovrin_set_warnings(tovrin_phash_print)
