# Installs the build three times into a scratch directory, with --prefix,
# with DESTDIR and stripped, and checks that exactly the twelve files land
# where they belong, unchanged (the programs stripped in the third), and that
# the installed programs and door wrapper run.
# Another door is then built against the installed header and library alone.
# Run by CTest: cmake -DBUILD_DIR=... -DPROGRAM=... -DADMIN=... -DLIBRARY=... -DSOURCE_DIR=... -DBINDIR=... -DLIBDIR=...
#   -DINCLUDEDIR=... -DMANDIR=... -DDATADIR=...
#   -DDATAROOTDIR=... -DDOCDIR=... -DCXX=... -DCXX_FLAGS=... -P install_check.cmake

foreach(var BUILD_DIR PROGRAM ADMIN DOOR LIBRARY SOURCE_DIR BINDIR LIBDIR INCLUDEDIR MANDIR DATADIR DATAROOTDIR DOCDIR CXX
            CXX_FLAGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install check: ${var} not given")
  endif()
endforeach()

string(RANDOM LENGTH 8 tag)
set(scratch "${BUILD_DIR}/install-check-${tag}")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")

function(fail what)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "install check: ${what}")
endfunction()

function(same_file installed original)
  if(NOT EXISTS "${installed}")
    fail("missing ${installed}")
  endif()
  file(SHA256 "${installed}" got)
  file(SHA256 "${original}" want)
  if(NOT got STREQUAL want)
    fail("${installed} differs from ${original}")
  endif()
endfunction()

# root: the directory that stands for the prefix after installing.
function(check_tree top root stripped)
  foreach(program kelvora kelvora-admin kelvora-door)
    set(built "${PROGRAM}")
    if(program STREQUAL "kelvora-admin")
      set(built "${ADMIN}")
    elseif(program STREQUAL "kelvora-door")
      set(built "${DOOR}")
    endif()
    if(stripped)
      file(SIZE "${root}/${BINDIR}/${program}" got_size)
      file(SIZE "${built}" built_size)
      if(NOT got_size LESS built_size)
        fail("the stripped ${program} (${got_size} bytes) is not smaller than the built one (${built_size} bytes)")
      endif()
    else()
      same_file("${root}/${BINDIR}/${program}" "${built}")
    endif()
  endforeach()
  same_file("${root}/${LIBDIR}/libwaffle.a" "${LIBRARY}")
  same_file("${root}/${INCLUDEDIR}/waffle/waffle.h" "${SOURCE_DIR}/waffle/waffle.h")
  same_file("${root}/${MANDIR}/man1/kelvora.1" "${SOURCE_DIR}/man/kelvora.1")
  same_file("${root}/${MANDIR}/man1/kelvora-admin.1" "${SOURCE_DIR}/man/kelvora-admin.1")
  same_file("${root}/${MANDIR}/man1/kelvora-door.1" "${SOURCE_DIR}/man/kelvora-door.1")
  same_file("${root}/${DOCDIR}/README.md" "${SOURCE_DIR}/README.md")
  same_file("${root}/${DOCDIR}/sysop-guide.md" "${SOURCE_DIR}/docs/sysop-guide.md")
  same_file("${root}/${DOCDIR}/examples/kelvora.conf" "${SOURCE_DIR}/docs/examples/kelvora.conf")
  same_file("${root}/${DATAROOTDIR}/doc/libwaffle-dev/README.md" "${SOURCE_DIR}/docs/libwaffle.md")

  file(GLOB_RECURSE everything LIST_DIRECTORIES false RELATIVE "${top}" "${top}/*")
  list(LENGTH everything count)
  if(NOT count EQUAL 12)
    fail("expected 12 files below ${top}, found: ${everything}")
  endif()

  file(READ "${root}/${LIBDIR}/libwaffle.a" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    fail("libwaffle.a is not an archive")
  endif()

  # Too few arguments: the usage text and status 255.
  execute_process(COMMAND "${root}/${BINDIR}/kelvora"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 255 OR NOT out MATCHES "^kelvora: usage: ")
    fail("installed kelvora gave status ${status}, output '${out}${err}'")
  endif()
  execute_process(COMMAND "${root}/${BINDIR}/kelvora-admin" --version
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^kelvora-admin ")
    fail("installed kelvora-admin gave status ${status}, output '${out}${err}'")
  endif()

  # The wrapper runs, and without a program setting finds the program it
  # was installed with; that one ends at the end of its input (status 1).
  set(wrapper "${root}/${BINDIR}/kelvora-door")
  execute_process(COMMAND "${wrapper}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2 OR NOT err MATCHES "^kelvora-door: usage: ")
    fail("installed kelvora-door gave status ${status}, output '${out}${err}'")
  endif()
  file(WRITE "${scratch}/kelvora.conf" "list = ${scratch}/list\nwaffle = ${scratch}/static\n")
  # The wrapper refuses a configuration that others may write, whatever the umask.
  file(CHMOD "${scratch}/kelvora.conf" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=KELVORA_CHARSET --unset=KELVORA_IDLE_SECONDS
      "KELVORA_CONF=${scratch}/kelvora.conf" "PATH=/usr/bin:/bin"
      "${wrapper}" sam
    INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}" "\tOstrevane" banner)
  if(NOT status EQUAL 1 OR banner EQUAL -1 OR NOT err STREQUAL "")
    fail("kelvora-door did not run the installed kelvora: status ${status}, output '${out}${err}'")
  endif()
endfunction()

# With a prefix.
set(prefix "${scratch}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("cmake --install --prefix failed: ${out}${err}")
endif()
check_tree("${prefix}" "${prefix}" FALSE)

# With DESTDIR under the configured prefix.
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" line REGEX "^CMAKE_INSTALL_PREFIX:")
string(REGEX REPLACE "^[^=]*=" "" configured "${line}")
set(dest "${scratch}/dest")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${dest}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("DESTDIR=... cmake --install failed: ${out}${err}")
endif()
check_tree("${dest}" "${dest}${configured}" FALSE)

# Stripped, as a package is built.
set(stripped "${scratch}/stripped")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stripped}" --strip
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("cmake --install --strip failed: ${out}${err}")
endif()
check_tree("${stripped}" "${stripped}" TRUE)

# Another door, built against nothing but the installed header and library.
file(WRITE "${scratch}/otherdoor.cpp" [=[
#include <waffle/waffle.h>

int main() {
    set_program_name("otherdoor");
    std::string key = "user";
    do_error("couldn't find in static file", &key);
}
]=])
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(COMMAND "${CXX}" -std=c++17 ${flags} "-I${prefix}/${INCLUDEDIR}" "${scratch}/otherdoor.cpp"
    "${prefix}/${LIBDIR}/libwaffle.a" -o "${scratch}/otherdoor"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("a door could not be built against the installed libwaffle.a: ${out}${err}")
endif()
execute_process(COMMAND "${scratch}/otherdoor" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "\n\notherdoor: couldn't find in static file: user\n\n")
  fail("the door built on the installed libwaffle.a gave status ${status}, output '${out}${err}'")
endif()

file(REMOVE_RECURSE "${scratch}")
message(STATUS "install check passed")
