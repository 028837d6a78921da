# The Debian package, from the same build: `cpack -G DEB` in the build
# directory makes kelvora_<version>_<arch>.deb with both programs (stripped),
# their manual pages, libwaffle.a and its header, and the door wrapper.
# Included at the end of the top-level CMakeLists.txt.
set(KELVORA_PACKAGE_MAINTAINER "kelvora maintainers <kelvora@localhost>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS list door for BBS hosts, with a sysop's tool")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, as dpkg-shlibdeps (dpkg-dev) finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The door wrapper's --connect runs socat.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS socat)
# The summary above is its first line; CPack indents these.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "kelvora is a door program that a BBS host runs for one caller at a time.
It keeps a shared list of BBS descriptions in one text file; callers add,
view, search, print, change and delete their own entries.

kelvora-admin is the sysop's tool for the list: it checks and repairs it,
exports it as text, JSON, CSV or a web page, imports entries and removes
any entry, under the same lock as the door.

The package also holds libwaffle, the host-support library, for other
doors, and a wrapper that starts the door under a BBS package.")
include(CPack)

if(BUILD_TESTING AND TARGET kelvora-admin)
  add_test(NAME debian_package
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DCPACK=${CMAKE_CPACK_COMMAND}
      -DVERSION=${PROJECT_VERSION}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/package_check.cmake)
  set_tests_properties(debian_package PROPERTIES SKIP_REGULAR_EXPRESSION "package check skipped: " TIMEOUT 300)
endif()
