# Run by cpack on the staged trees, before it makes the packages: what
# Debian expects beyond what the install puts there. Each package gets
# /usr/share/doc/<package>/copyright and changelog.gz; the manual pages, the
# changelog and documents over 4 KB are compressed, as dh_compress does
# (-n: no name or time inside, so that the bytes repeat).

if(NOT CPACK_KELVORA_GZIP)
  message(FATAL_ERROR "the Debian packages need gzip, to compress the manual pages and the changelog")
endif()

function(compress file)
  execute_process(COMMAND "${CPACK_KELVORA_GZIP}" -9nf "${file}" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${err}")
  endif()
endfunction()

file(READ "${CPACK_KELVORA_CHANGELOG}" changelog)
string(REPLACE "@KELVORA_PACKAGE_MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" changelog "${changelog}")

# One staged tree per package, each with the documentation directory of
# that package alone.
file(GLOB trees LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(tree IN LISTS trees)
  file(GLOB docs LIST_DIRECTORIES true "${tree}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/*")
  list(LENGTH docs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${tree}: expected the documentation of one package, found: ${docs}")
  endif()

  file(GLOB_RECURSE pages "${tree}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/*")
  foreach(page IN LISTS pages)
    compress("${page}")
  endforeach()

  file(GLOB_RECURSE documents "${docs}/*")
  foreach(document IN LISTS documents)
    file(SIZE "${document}" size)
    if(size GREATER 4096)
      compress("${document}")
    endif()
  endforeach()

  file(COPY "${CPACK_KELVORA_COPYRIGHT}" DESTINATION "${docs}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(WRITE "${docs}/changelog" "${changelog}")
  file(CHMOD "${docs}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  compress("${docs}/changelog")
endforeach()
