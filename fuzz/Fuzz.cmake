# libFuzzer targets over the readers of outside input. Built with clang in
# a folder of their own (see the Makefile's `fuzz` target): the whole core
# is instrumented for coverage and checked by AddressSanitizer.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TOVRIN_BUILD_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
endif()

foreach(name hash_cache state_file ignore_patterns normalize_name exif_orientation)
  add_executable(fuzz_${name} fuzz/fuzz_${name}.cpp fuzz/fuzz_support.cpp)
  target_include_directories(fuzz_${name} PRIVATE fuzz)
  target_link_libraries(fuzz_${name} PRIVATE tovrin_core)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  tovrin_set_warnings(fuzz_${name})
endforeach()
