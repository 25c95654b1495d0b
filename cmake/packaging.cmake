# `cpack` builds a Debian package of the tool on Linux, a tarball of a static Linux program and a
# ZIP of the program on Windows, each from the "runtime" install component, which the Debian
# package completes with what Debian requires of it.
set(CPACK_PACKAGE_NAME scramble)
set(CPACK_PACKAGE_VENDOR "The scramble developers")
set(CPACK_PACKAGE_CONTACT "The scramble developers <scramble@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# CPack records the builder as the owner of every file in a tarball; a release's are root's.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/repack-as-root.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
elseif(NOT SCRAMBLE_STATIC_PROGRAM)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # One package from two install components: "runtime", the tool with its manual and
  # documents, and "debian", what Debian's rules add.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  list(APPEND CPACK_COMPONENTS_ALL debian)
  set(CPACK_DEBIAN_PACKAGE_NAME scramble)
  # The long description, after the summary line; CPack indents its lines, and an empty line
  # separates paragraphs. It claims no more than doc/guarantees.md does.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
scramble replaces every byte of a file by a value computed from the byte and
its offset, and writes the result over the file or into a second one. The rule
is its own inverse: the same command on the result restores the original, byte
for byte. It keeps content from a casual look. It is not encryption: anyone
can undo it.

A run that fails leaves every file as it was, byte for byte and mode for mode,
and a run that succeeds has put the new bytes under the output's name. An
existing file is replaced by a new one, synced first, that keeps its owner,
mode and access control list. Where that cannot be done, the file is rewritten
in place with an undo, which a power cut or SIGKILL in the middle can still
leave half written. Failures are reported in Japanese, as Shift_JIS text on
standard output.]=])

  # Debian's rules: the license in Debian's copyright format (the same text as LICENSE, which
  # .ci/check-install compares), and a changelog, here one entry for this version (component
  # "debian", which a plain install leaves out).
  set(scramble_debian_dir ${PROJECT_BINARY_DIR}/debian)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-copyright.in ${scramble_debian_dir}/copyright
                 @ONLY)

  # Dated when configured, or by SOURCE_DATE_EPOCH where that is set.
  string(TIMESTAMP scramble_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${scramble_debian_dir}/changelog
       "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Version ${PROJECT_VERSION}, packaged from the project's sources.\n"
       "\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${scramble_package_date}\n")
  set(scramble_changelog ${scramble_debian_dir}/compressed/changelog.gz)
  scramble_compress(${scramble_debian_dir}/changelog ${scramble_changelog})
  add_custom_target(scramble_changelog ALL DEPENDS ${scramble_changelog})
  install(FILES ${scramble_debian_dir}/copyright ${scramble_changelog}
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  # The documents keep the layout of the sources, doc/ under the package's own documentation
  # directory, so that the README's links lead to them; lintian notes the path's repeated
  # "doc", which is meant.
  file(WRITE ${scramble_debian_dir}/lintian-overrides
       "scramble: repeated-path-segment doc [usr/share/doc/scramble/doc/]\n")
  install(FILES ${scramble_debian_dir}/lintian-overrides RENAME scramble
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT debian
          EXCLUDE_FROM_ALL)
  # The package keeps the license in its copyright file alone, and its program without the
  # sections that Debian strips from its own: the compiler's notes and comments.
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(REMOVE \"\${root}/${CMAKE_INSTALL_DOCDIR}/LICENSE\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\${root}/${CMAKE_INSTALL_BINDIR}/scramble\" COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# A static program runs on any Linux, whatever its C library: it ships as a tarball of the
# runtime component, to unpack where it is to live (tar -xf ... --strip-components=1 -C
# /usr/local puts the manual where man finds it).
if(SCRAMBLE_STATIC_PROGRAM)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  # The archive and the directory in it are named alike, without the component's name.
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
endif()

include(CPack)
