# Warnings for our own targets only; third-party headers come in as system includes.
function(tovrin_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough)
  if(TOVRIN_WERROR)
    # GCC 12 reports false overlaps in inlined std::string concatenation
    # at -O3 (-Wrestrict), and under the sanitizers unset members deep in
    # std::regex (-Wmaybe-uninitialized); shown, but not fatal.
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()
