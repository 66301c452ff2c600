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
