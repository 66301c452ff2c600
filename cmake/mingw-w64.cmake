# Cross build for 64-bit Windows with MinGW-w64 (posix threads flavour, so
# std::thread and std::mutex work), linked statically into one .exe.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTOVRIN_WINDOWS_DEPS=$(scripts/windows-deps --print-dir)
#
# TOVRIN_WINDOWS_DEPS (a variable or an environment variable) is the cache
# that scripts/windows-deps fills: static ICU, static GoogleTest and the
# header-only libraries. Nothing from the build machine's /usr/include or
# /usr/lib is searched.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRIN_MINGW_TRIPLE}-windres)

if(NOT TOVRIN_WINDOWS_DEPS AND DEFINED ENV{TOVRIN_WINDOWS_DEPS})
  set(TOVRIN_WINDOWS_DEPS "$ENV{TOVRIN_WINDOWS_DEPS}")
endif()
if(NOT TOVRIN_WINDOWS_DEPS OR NOT IS_DIRECTORY "${TOVRIN_WINDOWS_DEPS}")
  message(FATAL_ERROR "TOVRIN_WINDOWS_DEPS must name the folder scripts/windows-deps fills "
    "(scripts/windows-deps --print-dir), not '${TOVRIN_WINDOWS_DEPS}'")
endif()
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRIN_WINDOWS_DEPS)

set(TOVRIN_WINDOWS_ICU "${TOVRIN_WINDOWS_DEPS}/icu")
set(TOVRIN_WINDOWS_PREFIXES
  "${TOVRIN_WINDOWS_ICU}"
  "${TOVRIN_WINDOWS_DEPS}/googletest"
  "${TOVRIN_WINDOWS_DEPS}/headers")

set(CMAKE_FIND_ROOT_PATH /usr/${TOVRIN_MINGW_TRIPLE} ${TOVRIN_WINDOWS_PREFIXES})
set(CMAKE_PREFIX_PATH ${TOVRIN_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ICU's static libraries carry an 's' prefix that FindICU expects only from
# MSVC; name them here. Code that includes ICU's headers must know the
# libraries are static, or it asks for DLL imports.
set(ICU_ROOT "${TOVRIN_WINDOWS_ICU}")
set(ICU_INCLUDE_DIR "${TOVRIN_WINDOWS_ICU}/include" CACHE PATH "ICU headers")
foreach(component uc:sicuuc i18n:sicuin in:sicuin data:sicudt dt:sicudt io:sicuio)
  string(REPLACE ":" ";" pair "${component}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  string(TOUPPER "${name}" name)
  set(ICU_${name}_LIBRARY_RELEASE "${TOVRIN_WINDOWS_ICU}/lib/lib${file}.a" CACHE FILEPATH "ICU ${name} (static)")
endforeach()
set(CMAKE_C_FLAGS_INIT "-DU_STATIC_IMPLEMENTATION")
set(CMAKE_CXX_FLAGS_INIT "-DU_STATIC_IMPLEMENTATION")

# One .exe without the MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets CTest (and gtest_discover_tests) run the test programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
