# kelvora-admin, the sysop's tool for the list, on the same list code as the
# door. Included at the end of the top-level CMakeLists.txt.
find_package(nlohmann_json 3 REQUIRED)

add_library(kelvora_admin_core STATIC
  src/admin/admin.cpp
  src/admin/args.cpp
  src/admin/check.cpp
  src/admin/cp437.cpp
  src/admin/csv.cpp
  src/admin/export_list.cpp
  src/admin/fields.cpp
  src/admin/files.cpp
  src/admin/import_list.cpp
  src/admin/list_scan.cpp
  src/admin/remove_entries.cpp
  src/admin/repair.cpp)
target_include_directories(kelvora_admin_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/admin)
target_link_libraries(kelvora_admin_core PUBLIC kelvora_core nlohmann_json::nlohmann_json)
target_compile_definitions(kelvora_admin_core PRIVATE KELVORA_VERSION="${PROJECT_VERSION}")

add_executable(kelvora-admin src/admin/main.cpp)
target_link_libraries(kelvora-admin PRIVATE kelvora_admin_core)
if(KELVORA_FUZZ)
  # kelvora_core is instrumented for the fuzzer then; the program links its runtime without a main.
  target_link_options(kelvora-admin PRIVATE -fsanitize=fuzzer-no-link)
endif()

install(TARGETS kelvora-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/kelvora-admin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET kelvora_tests)
  target_link_libraries(kelvora_tests PRIVATE kelvora_admin_core)
  target_compile_definitions(kelvora_tests PRIVATE KELVORA_ADMIN_BIN="$<TARGET_FILE:kelvora-admin>")
  add_dependencies(kelvora_tests kelvora-admin)
endif()
