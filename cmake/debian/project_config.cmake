# Read by cpack before it makes a package: a Debian package needs a real
# Maintainer, "Name <address>".
if(CPACK_GENERATOR STREQUAL "DEB" AND
   NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^ <>][^<>]* <[^ <>@]+@[^ <>@]+\\.[^ <>@]+>$")
  if(CPACK_DEBIAN_PACKAGE_MAINTAINER STREQUAL "")
    set(given "none is set")
  else()
    set(given "\"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\" is not that")
  endif()
  message(FATAL_ERROR "the Debian packages need a maintainer, \"Name <address>\", and ${given}: configure with "
    "-DKELVORA_PACKAGE_MAINTAINER=\"Name <address>\", or set DEBFULLNAME and DEBEMAIL before the first configure")
endif()
