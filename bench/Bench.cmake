# Each bench/bench_*.cpp is one Google Benchmark executable over the core.
find_package(benchmark REQUIRED)
file(GLOB TOVRIN_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_*.cpp)
foreach(src ${TOVRIN_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE tovrin_core benchmark::benchmark)
  if(TOVRIN_WITH_IMAGES)
    target_link_libraries(${name} PRIVATE PkgConfig::VIPS)  # to make input images
  endif()
  tovrin_set_warnings(${name})
endforeach()

# The minimal reference that bench/compare sets beside tovrin: SHA-256 of
# every file of a tree on all cores, and nothing else.
add_executable(sha_reference ${CMAKE_CURRENT_SOURCE_DIR}/bench/sha_reference.cpp)
target_link_libraries(sha_reference PRIVATE OpenSSL::Crypto Threads::Threads)
tovrin_set_warnings(sha_reference)

# PNG decoders side by side (bench/README.md, "PNG decoding"); built only
# where libspng and libdeflate, which the program itself does not use, are
# installed.
if(TOVRIN_OS STREQUAL "unix")
  pkg_check_modules(SPNG IMPORTED_TARGET spng)
  pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
  pkg_check_modules(PNG16 IMPORTED_TARGET libpng16)
  if(SPNG_FOUND AND LIBDEFLATE_FOUND AND PNG16_FOUND)
    find_package(ZLIB REQUIRED)
    add_executable(png_decoders ${CMAKE_CURRENT_SOURCE_DIR}/bench/png_decoders.cpp)
    target_link_libraries(png_decoders PRIVATE PkgConfig::SPNG PkgConfig::LIBDEFLATE PkgConfig::PNG16 ZLIB::ZLIB)
    tovrin_set_warnings(png_decoders)
  endif()
endif()
