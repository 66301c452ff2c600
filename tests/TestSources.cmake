# The unit tests' sources, one list for the Linux and the Windows program
# (Tests.cmake, WindowsTests.cmake). The shared suites stage only files and
# folders; their cases that need a POSIX situation skip on Windows.
set(TOVRIN_TEST_SOURCES
  tests/support/test_main.cpp
  tests/support/test_support.cpp
  tests/support/test_support-${TOVRIN_OS}.cpp
  tests/util/test_text.cpp
  tests/util/test_thread_pool.cpp
  tests/util/test_json_io.cpp
  tests/util/test_byte_size.cpp
  tests/util/test_ordered_work.cpp
  tests/os/test_file_io.cpp
  tests/scan/test_scanner.cpp
  tests/scan/test_walk_rules.cpp
  tests/quarantine/test_mover.cpp
  tests/quarantine/test_move_log.cpp
  tests/quarantine/test_restore.cpp
  tests/app/test_report.cpp
  tests/app/test_harvel.cpp
  tests/fingerprint/test_hasher.cpp
  tests/fingerprint/test_phash_cache.cpp
  tests/fingerprint/test_hash_cache.cpp
  tests/image/test_image_signature.cpp
  tests/image/test_exif_orientation.cpp
  tests/group/test_matcher.cpp
  tests/group/test_matcher_oracle.cpp
  tests/review/test_state.cpp
  tests/review/test_state_journal.cpp
)

# Per system: on Linux the suites that need a pseudo-terminal or POSIX
# descriptors (the console, the previews, `beneath`, the probe ring) and
# the processors a process may use; on
# Windows the Windows forms of the platform layer.
set(TOVRIN_TEST_SOURCES_unix
  tests/support/pseudo_terminal.cpp
  tests/console/test_ui.cpp
  tests/console/test_preview.cpp
  tests/os/test_beneath.cpp
  tests/os/test_file_io_posix.cpp
  tests/scan/test_probe_ring.cpp
  tests/os/test_platform.cpp
)
set(TOVRIN_TEST_SOURCES_win32
  tests/windows/test_windows.cpp
)
list(APPEND TOVRIN_TEST_SOURCES ${TOVRIN_TEST_SOURCES_${TOVRIN_OS}})
