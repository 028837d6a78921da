# kelvora-admin, the sysop's tool for the list, on the list library alone.
# Included at the end of the top-level CMakeLists.txt.
# The door needs nothing of it: without the JSON library it is left out,
# but then there is no whole package to make.
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  if(KELVORA_PACKAGE)
    message(FATAL_ERROR "kelvora-admin, the sysop's tool in the kelvora package, needs the JSON library "
      "nlohmann-json: install it (Debian: apt-get install nlohmann-json3-dev), or configure with "
      "-DKELVORA_PACKAGE=OFF to build the door without the sysop's tool and without the packages")
  endif()
  message(STATUS "nlohmann-json not found (Debian: nlohmann-json3-dev): kelvora-admin is not built")
  return()
endif()

add_library(kelvora_admin_core STATIC
  src/admin/admin.cpp
  src/admin/args.cpp
  src/admin/block_reader.cpp
  src/admin/check.cpp
  src/admin/csv.cpp
  src/admin/doctor.cpp
  src/admin/export_list.cpp
  src/admin/feed_export.cpp
  src/admin/feed_import.cpp
  src/admin/feed_signature.cpp
  src/admin/fields.cpp
  src/admin/output.cpp
  src/admin/import_directory.cpp
  src/admin/import_list.cpp
  src/admin/key_table.cpp
  src/admin/list_scan.cpp
  src/admin/progress.cpp
  src/admin/raw_lines.cpp
  src/admin/realign.cpp
  src/admin/remove_entries.cpp
  src/admin/repair.cpp)
target_link_libraries(kelvora_admin_core PUBLIC kelvora_list kelvora_config waffle nlohmann_json::nlohmann_json)
target_compile_definitions(kelvora_admin_core PRIVATE KELVORA_VERSION="${PROJECT_VERSION}")

add_executable(kelvora-admin src/admin/main.cpp)
target_link_libraries(kelvora-admin PRIVATE kelvora_admin_core)
if(KELVORA_FUZZ)
  # The list library is instrumented for the fuzzer then; the program links its runtime without a main.
  target_link_options(kelvora-admin PRIVATE -fsanitize=fuzzer-no-link)
endif()

install(TARGETS kelvora-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/kelvora-admin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET kelvora_test_support)
  # Its modules, and the real program end to end (beside the door, for
  # the tests where callers add meanwhile).
  add_executable(kelvora_admin_tests
    tests/admin/admin_crash_test.cpp
    tests/admin/admin_test.cpp
    tests/admin/check_test.cpp
    tests/admin/csv_files_test.cpp
    tests/admin/csv_test.cpp
    tests/admin/damage_test.cpp
    tests/admin/doctor_test.cpp
    tests/admin/evidence_test.cpp
    tests/admin/export_list_browser_test.cpp
    tests/admin/export_list_test.cpp
    tests/admin/feed_binkd_test.cpp
    tests/admin/feed_crash_test.cpp
    tests/admin/feed_test.cpp
    tests/admin/import_directory_test.cpp
    tests/admin/import_list_test.cpp
    tests/admin/key_table_test.cpp
    tests/admin/list_scan_test.cpp
    tests/admin/realign_test.cpp
    tests/admin/manual_test.cpp
    tests/admin/output_test.cpp
    tests/admin/progress_test.cpp
    tests/admin/remove_entries_test.cpp
    tests/admin/repair_crash_test.cpp
    tests/admin/repair_test.cpp
    tests/admin/stored_entry_test.cpp)
  target_link_libraries(kelvora_admin_tests PRIVATE kelvora_admin_core kelvora_test_support GTest::gtest_main)
  # The process runner runs it for these tests.
  target_compile_definitions(kelvora_test_support PUBLIC KELVORA_ADMIN_BIN="$<TARGET_FILE:kelvora-admin>")
  add_dependencies(kelvora_admin_tests kelvora-admin kelvora kelvora-door)
  gtest_discover_tests(kelvora_admin_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
