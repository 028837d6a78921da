# The Debian packages, from the same build: `cpack -G DEB` in the build
# directory makes kelvora_<version>_<arch>.deb (both programs, stripped, the
# door wrapper, the manual pages and the documentation) and
# libwaffle-dev_<version>_<arch>.deb (the host-support library and its
# header), as Debian keeps a static library and its header apart from the
# programs. Included at the end of the top-level CMakeLists.txt.

# The documentation; the package adds its copyright and changelog.
install(FILES README.md docs/sysop-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kelvora)
install(FILES docs/examples/kelvora.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT kelvora)
install(FILES docs/libwaffle.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libwaffle-dev
  RENAME README.md COMPONENT libwaffle)

# Without packaging cpack has nothing to make, rather than a package that
# lacks what its description promises.
if(NOT KELVORA_PACKAGE)
  return()
endif()

# Who builds a package maintains it: by default the packager's name and
# address as Debian's own tools take them. Without one, cpack stops (see
# debian/project_config.cmake) rather than ship an address nobody reads.
set(maintainer "")
if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "<.+@.+>")
  set(maintainer "$ENV{DEBEMAIL}")
else()
  foreach(pair "DEBFULLNAME;DEBEMAIL" "NAME;EMAIL")
    list(GET pair 0 name)
    list(GET pair 1 address)
    if(maintainer STREQUAL "" AND NOT "$ENV{${name}}" STREQUAL "" AND "$ENV{${address}}" MATCHES "^[^ <>]+@[^ <>]+$")
      set(maintainer "$ENV{${name}} <$ENV{${address}}>")
    endif()
  endforeach()
endif()
# The placeholder an earlier build cached is no address at all.
if(KELVORA_PACKAGE_MAINTAINER STREQUAL "kelvora maintainers <kelvora@localhost>")
  unset(KELVORA_PACKAGE_MAINTAINER CACHE)
endif()
set(KELVORA_PACKAGE_MAINTAINER "${maintainer}"
  CACHE STRING "The Maintainer field of the Debian packages: \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kelvora libwaffle)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvora)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_KELVORA_PACKAGE_NAME kelvora)
set(CPACK_DEBIAN_KELVORA_PACKAGE_SECTION net)
# The libraries the programs link, as dpkg-shlibdeps (dpkg-dev) finds them.
set(CPACK_DEBIAN_KELVORA_PACKAGE_SHLIBDEPS ON)
# The wrapper is a login shell, in /etc/shells while the package is installed.
set(KELVORA_LOGIN_SHELL "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kelvora-door")
foreach(script postinst postrm)
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/${script}.in" "${CMAKE_BINARY_DIR}/debian/${script}" @ONLY)
endforeach()
set(CPACK_DEBIAN_KELVORA_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/postinst;${CMAKE_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line is the summary; CPack indents the rest.
set(CPACK_DEBIAN_KELVORA_DESCRIPTION
  "BBS list door for BBS hosts, with a sysop's tool
kelvora is a door program that a BBS host runs for one caller at a time.
It keeps a shared list of BBS descriptions in one text file; callers add,
view, search, print, change and delete their own entries.

kelvora-admin is the sysop's tool for the list: it checks and repairs it,
exports it as text, JSON, CSV or a web page, imports entries and removes
any entry, under the same lock as the door.

The package also holds kelvora-door, the wrapper that starts the door
under a BBS package.")

set(CPACK_DEBIAN_LIBWAFFLE_PACKAGE_NAME libwaffle-dev)
set(CPACK_DEBIAN_LIBWAFFLE_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBWAFFLE_DESCRIPTION
  "host-support library for doors of Waffle-style BBS hosts
libwaffle looks up keys in the host's static file and records in its user
file, changes to a DOS-style drive path, and prints a door's error reports
as the host expects. kelvora uses it; this package holds the static library
and its header, for other doors on the same host.")

# Compresses the manual pages, the changelog and the larger documents, and
# adds the copyright and changelog, in each package's staged tree.
find_program(KELVORA_GZIP gzip)
set(CPACK_KELVORA_GZIP "${KELVORA_GZIP}")
set(CPACK_KELVORA_COPYRIGHT "${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright")
set(CPACK_KELVORA_CHANGELOG "${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog.in")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/finish_packages.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/project_config.cmake")
include(CPack)

if(BUILD_TESTING AND TARGET kelvora-admin)
  add_test(NAME debian_package
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DCPACK=${CMAKE_CPACK_COMMAND}
      -DVERSION=${PROJECT_VERSION}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
      "-DMAINTAINER=${KELVORA_PACKAGE_MAINTAINER}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/package_check.cmake)
  set_tests_properties(debian_package PROPERTIES SKIP_REGULAR_EXPRESSION "package check skipped: " TIMEOUT 300)
endif()
