# Where `cmake --install` puts things, and the Debian package made by
# `cpack -G DEB`. The binary itself is installed by the top CMakeLists.txt.

include(GNUInstallDirs)

# Installs FILE compressed as Debian ships manual pages and documentation:
# -n keeps the name and time out of the gzip header, so the package is
# reproducible. Without gzip the file goes in as it is.
find_program(PACKWALK_GZIP gzip)
function(packwalk_install_gzipped file destination)
  if(NOT PACKWALK_GZIP)
    install(FILES ${file} DESTINATION ${destination})
    return()
  endif()
  get_filename_component(name ${file} NAME)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${PACKWALK_GZIP} -9nkf ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(packwalk_gzip_${name} ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()

# The manual page, with the project's version filled in.
set(PACKWALK_MAN_PAGE ${CMAKE_BINARY_DIR}/man/packwalk.1)
configure_file(${CMAKE_SOURCE_DIR}/man/packwalk.1 ${PACKWALK_MAN_PAGE} @ONLY)
packwalk_install_gzipped(${PACKWALK_MAN_PAGE} ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable format, made from LICENSE
# so that the license has one source: its copyright line, and its text as
# the format wants it, indented, with " ." for an empty line.
set(PACKWALK_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PACKWALK_LICENSE})
file(READ ${PACKWALK_LICENSE} license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission .*)$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line before its text")
endif()
set(PACKWALK_COPYRIGHT ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(PACKWALK_LICENSE_TEXT " ${license}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in
               ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog, under the name Debian gives it in a native package (one
# whose version has no Debian revision). Its newest entry takes the
# project's version; older entries keep theirs.
set(PACKWALK_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${PACKWALK_CHANGELOG} @ONLY)
packwalk_install_gzipped(${PACKWALK_CHANGELOG} ${CMAKE_INSTALL_DOCDIR})

# The bash completion, where bash-completion looks for it when packwalk is
# first completed.
install(FILES ${CMAKE_SOURCE_DIR}/completion/packwalk.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME packwalk)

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
    "packwalk rewrites every eligible file of a directory (and, with -s, of
every plain subdirectory below it) so that the file system lays it out
anew, which defragments it, and never makes a file worse: a copy that
would lie in more extents than the file is dropped. On ext4, XFS and btrfs
the file keeps its inode and gets the new blocks in place (as e4defrag and
xfs_fsr do it); elsewhere a verified copy under a temporary name takes the
file's name. Contents, owner, group, mode, extended attributes, ACLs,
inode flags and timestamps come through unchanged. Read-only files,
dotfiles, links and special files are passed over, and so are files
another program holds a lock on; files open for writing are passed over
where the file cannot keep its inode. Each copy is read back from the
device before the file takes its layout.")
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
