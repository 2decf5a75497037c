# The Debian package: `make package` (cpack -G DEB in its own build tree)
# makes quillory_<version>_<arch>.deb with the program in /usr/bin, its man
# page and its README.

# The man page, gzipped as Debian wants it, with the version filled in.
configure_file(${CMAKE_SOURCE_DIR}/doc/quillory.1 ${CMAKE_BINARY_DIR}/package/quillory.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/quillory.1.gz
                   COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/package/quillory.1
                   DEPENDS ${CMAKE_BINARY_DIR}/package/quillory.1
                   COMMENT "Compressing the man page")
add_custom_target(quillory_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/package/quillory.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/package/quillory.1.gz DESTINATION share/man/man1 COMPONENT documentation
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quillory COMPONENT documentation EXCLUDE_FROM_ALL)
# A licence and a copyright file go along when the repository has them.
foreach(name LICENSE LICENSE.md LICENSE.txt COPYING)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${name})
    install(FILES ${CMAKE_SOURCE_DIR}/${name} DESTINATION share/doc/quillory COMPONENT documentation EXCLUDE_FROM_ALL)
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/debian/copyright)
  install(FILES ${CMAKE_SOURCE_DIR}/debian/copyright DESTINATION share/doc/quillory COMPONENT documentation
          EXCLUDE_FROM_ALL)
endif()

# Debian's names for the architecture the program is built for (a cross build
# names its target), not the build machine's.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" quillory_processor)
if(quillory_processor MATCHES "^(x86_64|amd64)$")
  set(quillory_deb_arch amd64)
elseif(quillory_processor MATCHES "^(aarch64|arm64)$")
  set(quillory_deb_arch arm64)
else()
  set(quillory_deb_arch ${quillory_processor})
endif()

# A Debian version starts with a digit: a "v" of a tag is dropped, and a
# version without a digit in front ("dev") sorts below every release.
string(REGEX REPLACE "^v([0-9])" "\\1" quillory_deb_version "${QUILLORY_VERSION}")
if(NOT quillory_deb_version MATCHES "^[0-9]")
  set(quillory_deb_version "0~${quillory_deb_version}")
endif()
string(REGEX REPLACE "[^A-Za-z0-9.+~-]" "~" quillory_deb_version "${quillory_deb_version}")

set(QUILLORY_PACKAGE_MAINTAINER "quillory maintainers <quillory@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillory)
set(CPACK_PACKAGE_VERSION ${quillory_deb_version})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The man page and the README are left out of `make install`, which puts
# the executable alone; the package holds both components.
set(CPACK_COMPONENTS_ALL Unspecified documentation)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server for an Outline knowledge base")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An assistant host starts quillory on its standard input and output and\nuses four tools: list the collections, search the documents, read a\ndocument and create one, through Outline's HTTP API.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLORY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${quillory_deb_arch})
set(CPACK_DEBIAN_FILE_NAME "quillory_${quillory_deb_version}_${quillory_deb_arch}.deb")
if(QUILLORY_GITEA_URL AND QUILLORY_REPO_OWNER AND QUILLORY_REPO_NAME)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLORY_GITEA_URL}/${QUILLORY_REPO_OWNER}/${QUILLORY_REPO_NAME}")
endif()
# The package's Depends are found when cpack runs, from the executable it
# packages (cmake/package_depends.cmake): libc6 at least as new as the newest
# glibc symbol version the executable needs, whatever glibc the build machine
# has, so the package never installs where the program cannot run. Neither
# dpkg-shlibdeps nor file is needed, and a cross build is handled the same way.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_depends.cmake)
set(CPACK_QUILLORY_EXECUTABLE ${CMAKE_BINARY_DIR}/quillory)
if(CMAKE_READELF)
  set(CPACK_QUILLORY_READELF ${CMAKE_READELF})
else()
  set(CPACK_QUILLORY_READELF readelf)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

include(CPack)
