# Where `cmake --install` puts things, and the Debian package made by
# `cpack -G DEB`. The binary itself is installed by the top CMakeLists.txt.

include(GNUInstallDirs)

# The manual page, with the project's version filled in, and compressed
# as Debian ships them: -n keeps the name and time out of the gzip header,
# so the package is reproducible.
set(PACKWALK_MAN_PAGE ${CMAKE_BINARY_DIR}/man/packwalk.1)
configure_file(${CMAKE_SOURCE_DIR}/man/packwalk.1 ${PACKWALK_MAN_PAGE} @ONLY)
find_program(PACKWALK_GZIP gzip)
if(PACKWALK_GZIP)
  set(PACKWALK_MAN_GZ ${PACKWALK_MAN_PAGE}.gz)
  add_custom_command(
    OUTPUT ${PACKWALK_MAN_GZ}
    COMMAND ${PACKWALK_GZIP} -9nkf ${PACKWALK_MAN_PAGE}
    DEPENDS ${PACKWALK_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(packwalk_man ALL DEPENDS ${PACKWALK_MAN_GZ})
  install(FILES ${PACKWALK_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${PACKWALK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(PACKWALK_MAINTAINER "packwalk maintainers <packwalk@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME packwalk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PACKWALK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "rewrite files in place so the file system lays them out afresh")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PACKWALK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "packwalk copies every eligible file of a directory (and, with -s, of every
plain subdirectory below it) to a temporary name in the same directory,
deletes the original and renames the copy, so that the file system writes
each file anew; this defragments the files it rewrites. Contents, owner,
group, mode, extended attributes, ACLs, inode flags and timestamps come
through unchanged; read-only files, dotfiles, links, special files and
files in use are left alone. Each copy is flushed and read back before the
original is removed.")
# The dependencies come from the libraries the binary links, as Debian's
# own packages get them; CPack needs `file` to find the binaries.
find_program(PACKWALK_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(PACKWALK_FILE file)
if(PACKWALK_DPKG_SHLIBDEPS AND PACKWALK_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file missing: the package will name no dependencies")
endif()

include(CPack)
