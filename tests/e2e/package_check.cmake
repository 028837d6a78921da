# Builds the Debian packages from the build, checks what they hold and their
# control fields, has lintian check them (any error or warning fails),
# unpacks them into a scratch root and runs what they installed.
# Run by CTest: cmake -DBUILD_DIR=... -DCPACK=... -DVERSION=... -DSOURCE_DIR=... -DMAINTAINER=...
#   -P package_check.cmake

foreach(var BUILD_DIR CPACK VERSION SOURCE_DIR MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package check: ${var} not given")
  endif()
endforeach()
foreach(tool dpkg dpkg-deb dpkg-shlibdeps readelf gzip lintian)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("package check skipped: no ${tool} (dpkg-dev, binutils, gzip and lintian have them)")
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

# Without the sysop's tool there is no package: with packaging on, the
# configure step stops and names the Debian package to install; with it off
# the door is built alone and cpack has nothing to make.
foreach(case "ON;1" "OFF;0")
  list(GET case 0 packaging)
  list(GET case 1 stops)
  set(tree "${scratch}/no-json-${packaging}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" -DBUILD_TESTING=OFF
      -DKELVORA_PACKAGE=${packaging} -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(stops)
    if(status EQUAL 0 OR NOT said MATCHES "needs the JSON library nlohmann-json: install it \\(Debian: apt-get install nlohmann-json3-dev\\), or configure with -DKELVORA_PACKAGE=OFF")
      fail("packaging on without nlohmann-json: configure gave status ${status}: ${out}${err}")
    endif()
  elseif(NOT status EQUAL 0 OR EXISTS "${tree}/CPackConfig.cmake" OR NOT said MATCHES "kelvora-admin is not built")
    fail("packaging off without nlohmann-json: configure gave status ${status}: ${out}${err}")
  endif()
endforeach()

# Without a maintainer there is no package, and cpack says what to set.
execute_process(COMMAND "${CPACK}" -G DEB -B "${scratch}/none" -D "CPACK_DEBIAN_PACKAGE_MAINTAINER="
  WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB made "${scratch}/none/*.deb")
string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
if(status EQUAL 0 OR made OR NOT said MATCHES "need a maintainer, \"Name <address>\", and none is set: configure with -DKELVORA_PACKAGE_MAINTAINER=")
  fail("cpack without a maintainer gave status ${status}, packages '${made}', output '${out}${err}'")
endif()

# The configured maintainer or, when the build has none, the README's
# example, which lintian must take as it is printed.
set(maintainer "${MAINTAINER}")
if(maintainer STREQUAL "")
  file(READ "${SOURCE_DIR}/README.md" readme)
  if(NOT readme MATCHES "-DKELVORA_PACKAGE_MAINTAINER=\"([^\"]+)\"")
    fail("README.md shows no -DKELVORA_PACKAGE_MAINTAINER=\"...\"")
  endif()
  set(maintainer "${CMAKE_MATCH_1}")
endif()
execute_process(COMMAND "${CPACK}" -G DEB -B "${scratch}/out" -D "CPACK_DEBIAN_PACKAGE_MAINTAINER=${maintainer}"
  WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("cpack -G DEB failed: ${out}${err}")
endif()
run(dpkg --print-architecture)
string(STRIP "${out}" arch)
set(debs "")
foreach(package kelvora libwaffle-dev)
  set(deb_${package} "${scratch}/out/${package}_${VERSION}_${arch}.deb")
  if(NOT EXISTS "${deb_${package}}")
    file(GLOB made "${scratch}/out/*.deb")
    fail("no ${deb_${package}}; cpack made: ${made}")
  endif()
  list(APPEND debs "${deb_${package}}")
endforeach()

# Exactly these files, owned by root, the programs executable.
function(check_files deb)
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
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT files STREQUAL expected)
    fail("${deb} holds ${files}, not ${expected}")
  endif()
endfunction()
check_files("${deb_kelvora}"
  usr/bin/kelvora
  usr/bin/kelvora-admin
  usr/bin/kelvora-door
  usr/share/doc/kelvora/README.md.gz
  usr/share/doc/kelvora/changelog.gz
  usr/share/doc/kelvora/copyright
  usr/share/doc/kelvora/examples/kelvora.conf
  usr/share/doc/kelvora/sysop-guide.md.gz
  usr/share/man/man1/kelvora-admin.1.gz
  usr/share/man/man1/kelvora-door.1.gz
  usr/share/man/man1/kelvora.1.gz)
check_files("${deb_libwaffle-dev}"
  usr/include/waffle/waffle.h
  usr/lib/libwaffle.a
  usr/share/doc/libwaffle-dev/README.md
  usr/share/doc/libwaffle-dev/changelog.gz
  usr/share/doc/libwaffle-dev/copyright)

# The control fields.
function(field deb name)
  run(dpkg-deb -f "${deb}" ${name})
  string(STRIP "${out}" value)
  set(value "${value}" PARENT_SCOPE)
endfunction()
foreach(package kelvora libwaffle-dev)
  foreach(name Package Version Architecture Maintainer Source Section)
    field("${deb_${package}}" ${name})
    set(${name} "${value}")
  endforeach()
  if(NOT Package STREQUAL package OR NOT Version STREQUAL VERSION OR NOT Architecture STREQUAL arch OR
     NOT Source STREQUAL "kelvora")
    fail("${package} is ${Package} ${Version} ${Architecture} from ${Source}")
  endif()
  if(NOT Maintainer STREQUAL maintainer)
    fail("${package}'s Maintainer is '${Maintainer}', not '${maintainer}'")
  endif()
endforeach()
field("${deb_kelvora}" Depends)
foreach(library libc6 libstdc\\+\\+6)
  if(NOT value MATCHES "(^|, )${library} \\(>= [^)]+\\)")
    fail("Depends does not name ${library}: ${value}")
  endif()
endforeach()
field("${deb_libwaffle-dev}" Section)
if(NOT value STREQUAL "libdevel")
  fail("libwaffle-dev is in section '${value}'")
endif()

# lintian: no error and no warning in either package.
execute_process(COMMAND lintian --fail-on error,warning ${debs}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  fail("lintian found errors or warnings (status ${status}):\n${out}${err}")
endif()

# Unpacked into a scratch root.
set(root "${scratch}/root")
foreach(deb IN LISTS debs)
  run(dpkg -x "${deb}" "${root}")
endforeach()

# The wrapper is a login shell while the package is installed: postinst adds
# it to /etc/shells when configured, postrm takes it out when the package
# goes, and an upgrade leaves it. Stand-ins for add-shell and remove-shell
# on PATH say what each script asked, and the machine's /etc/shells is never
# touched.
set(shell /usr/bin/kelvora-door)
if(NOT EXISTS "${root}${shell}")
  fail("the package has no ${shell}, the login shell its scripts add")
endif()
run(dpkg-deb -e "${deb_kelvora}" "${scratch}/control")
file(MAKE_DIRECTORY "${scratch}/stand-ins")
foreach(tool add-shell remove-shell)
  file(WRITE "${scratch}/stand-ins/${tool}" "#!/bin/sh\nprintf '%s %s\\n' ${tool} \"$*\" >>\"$SHELLS_ASKED\"\n")
  file(CHMOD "${scratch}/stand-ins/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
foreach(case "postinst;configure;add-shell ${shell}\n" "postinst;abort-upgrade;add-shell ${shell}\n"
             "postrm;remove;remove-shell ${shell}\n" "postrm;purge;remove-shell ${shell}\n" "postrm;upgrade;-")
  list(GET case 0 script)
  list(GET case 1 action)
  list(GET case 2 want)
  if(want STREQUAL "-")
    set(want "")
  endif()
  file(REMOVE "${scratch}/asked")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${scratch}/stand-ins:/usr/bin:/bin"
      "SHELLS_ASKED=${scratch}/asked" "${scratch}/control/${script}" ${action}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(asked "")
  if(EXISTS "${scratch}/asked")
    file(READ "${scratch}/asked" asked)
  endif()
  if(NOT status EQUAL 0 OR NOT asked STREQUAL want)
    fail("${script} ${action} gave status ${status}, asked '${asked}', not '${want}': ${out}${err}")
  endif()
endforeach()

# Compressed as Debian expects (gzip with no name and no time inside), and
# the same bytes as in the tree.
function(same_text installed original)
  file(READ "${installed}" head HEX LIMIT 8)
  if(NOT head STREQUAL "1f8b080000000000")
    fail("${installed} is not gzip without a name and a time: ${head}")
  endif()
  run(gzip -dc "${installed}")
  file(READ "${original}" want)
  if(NOT out STREQUAL want)
    fail("${installed} does not hold ${original}")
  endif()
endfunction()
foreach(page kelvora kelvora-admin kelvora-door)
  same_text("${root}/usr/share/man/man1/${page}.1.gz" "${SOURCE_DIR}/man/${page}.1")
endforeach()
set(doc "${root}/usr/share/doc/kelvora")
same_text("${doc}/README.md.gz" "${SOURCE_DIR}/README.md")
same_text("${doc}/sysop-guide.md.gz" "${SOURCE_DIR}/docs/sysop-guide.md")
foreach(pair "kelvora/examples/kelvora.conf;docs/examples/kelvora.conf" "kelvora/copyright;cmake/debian/copyright"
             "libwaffle-dev/copyright;cmake/debian/copyright" "libwaffle-dev/README.md;docs/libwaffle.md")
  list(GET pair 0 installed)
  list(GET pair 1 original)
  file(SHA256 "${root}/usr/share/doc/${installed}" got)
  file(SHA256 "${SOURCE_DIR}/${original}" want)
  if(NOT got STREQUAL want)
    fail("usr/share/doc/${installed} differs from ${original}")
  endif()
endforeach()

# The changelog's newest entry is this version, by this maintainer.
foreach(package kelvora libwaffle-dev)
  run(gzip -dc "${root}/usr/share/doc/${package}/changelog.gz")
  string(FIND "${out}" "\n -- ${maintainer}  " trailer)
  if(NOT out MATCHES "^kelvora \\(${VERSION}\\) unstable; urgency=" OR trailer EQUAL -1)
    fail("the changelog of ${package} is not of kelvora ${VERSION} by ${maintainer}: ${out}")
  endif()
endforeach()

# The programs are stripped, and they run.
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

# The example configuration, with its paths moved into the scratch root,
# runs the installed program through the installed wrapper, which makes
# the caller's home directory; the program ends at the end of its input.
file(READ "${doc}/examples/kelvora.conf" conf)
string(REPLACE " /bbs/" " ${scratch}/bbs/" conf "${conf}")
file(WRITE "${scratch}/kelvora.conf" "${conf}")
# The wrapper refuses a configuration that others may write, whatever the umask.
file(CHMOD "${scratch}/kelvora.conf" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY "${scratch}/bbs/doors" "${scratch}/bbs/users")
file(WRITE "${scratch}/bbs/static" "user : ${scratch}/bbs/users\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "KELVORA_CONF=${scratch}/kelvora.conf" "PATH=/usr/bin:/bin"
    "${root}/usr/bin/kelvora-door" sam
  INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "\tOstrevane" banner)
if(NOT status EQUAL 1 OR banner EQUAL -1 OR NOT err STREQUAL "" OR NOT IS_DIRECTORY "${scratch}/bbs/users/sam")
  fail("the example configuration did not run the installed kelvora: status ${status}, output '${out}${err}'")
endif()

file(REMOVE_RECURSE "${scratch}")
