# Builds the Debian package from the build, checks what it holds and its
# control fields, unpacks it into a scratch root and runs what it installed.
# Run by CTest: cmake -DBUILD_DIR=... -DCPACK=... -DVERSION=... -P package_check.cmake

foreach(var BUILD_DIR CPACK VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package check: ${var} not given")
  endif()
endforeach()
foreach(tool dpkg dpkg-deb dpkg-shlibdeps readelf)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("package check skipped: no ${tool} (dpkg-dev and binutils have them)")
    return()
  endif()
endforeach()

string(RANDOM LENGTH 8 tag)
set(scratch "${BUILD_DIR}/package-check-${tag}")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")

function(fail what)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "package check: ${what}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    fail("${ARGN} failed (${status}): ${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${CPACK}" -G DEB -B "${scratch}/out" WORKING_DIRECTORY "${BUILD_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("cpack -G DEB failed: ${out}${err}")
endif()
run(dpkg --print-architecture)
string(STRIP "${out}" arch)
set(deb "${scratch}/out/kelvora_${VERSION}_${arch}.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${scratch}/out/*.deb")
  fail("no ${deb}; cpack made: ${made}")
endif()

# Exactly these files, owned by root, the programs executable.
run(dpkg-deb -c "${deb}")
string(REPLACE "\n" ";" lines "${out}")
set(files "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.)([rwxs-]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ \\./(.*)$")
    set(type "${CMAKE_MATCH_1}")
    set(mode "${CMAKE_MATCH_2}")
    set(owner "${CMAKE_MATCH_3}")
    set(path "${CMAKE_MATCH_4}")
    if(NOT owner STREQUAL "root/root")
      fail("${path} is owned by ${owner}")
    endif()
    if(type STREQUAL "-")
      list(APPEND files "${path}")
      if(path MATCHES "^usr/bin/|kelvora-door$")
        if(NOT mode STREQUAL "rwxr-xr-x")
          fail("${path} has mode ${mode}")
        endif()
      elseif(NOT mode STREQUAL "rw-r--r--")
        fail("${path} has mode ${mode}")
      endif()
    endif()
  elseif(NOT line STREQUAL "")
    fail("unexpected line in dpkg-deb -c: ${line}")
  endif()
endforeach()
list(SORT files)
set(expected
  usr/bin/kelvora
  usr/bin/kelvora-admin
  usr/include/waffle/waffle.h
  usr/lib/libwaffle.a
  usr/share/kelvora/kelvora-door
  usr/share/man/man1/kelvora-admin.1
  usr/share/man/man1/kelvora-door.1
  usr/share/man/man1/kelvora.1)
if(NOT files STREQUAL expected)
  fail("the package holds ${files}, not ${expected}")
endif()

# The control fields.
foreach(field Package Version Architecture Maintainer Description Depends)
  run(dpkg-deb -f "${deb}" ${field})
  string(STRIP "${out}" value_${field})
  if(value_${field} STREQUAL "")
    fail("no ${field} field")
  endif()
endforeach()
if(NOT value_Package STREQUAL "kelvora" OR NOT value_Version STREQUAL "${VERSION}" OR
   NOT value_Architecture STREQUAL "${arch}")
  fail("the package is ${value_Package} ${value_Version} ${value_Architecture}")
endif()
foreach(library libc6 libstdc\\+\\+6)
  if(NOT value_Depends MATCHES "(^|, )${library} \\(>= [^)]+\\)")
    fail("Depends does not name ${library}: ${value_Depends}")
  endif()
endforeach()

# Unpacked into a scratch root: the programs are stripped, and they run.
set(root "${scratch}/root")
run(dpkg -x "${deb}" "${root}")
foreach(program kelvora kelvora-admin)
  run(readelf -S --wide "${root}/usr/bin/${program}")
  if(out MATCHES "\\.symtab|\\.debug_")
    fail("${program} is not stripped")
  endif()
endforeach()
execute_process(COMMAND "${root}/usr/bin/kelvora-admin" --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "kelvora-admin ${VERSION}\n" OR NOT err STREQUAL "")
  fail("the installed kelvora-admin --version gave status ${status}, output '${out}${err}'")
endif()
execute_process(COMMAND "${root}/usr/bin/kelvora"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 255 OR NOT out MATCHES "^kelvora: usage: ")
  fail("the installed kelvora gave status ${status}, output '${out}${err}'")
endif()

file(REMOVE_RECURSE "${scratch}")
