# `cpack` builds a Debian package of the tool on Linux, a tarball of a static Linux program and a
# ZIP of the program on Windows, each from the "runtime" install component.
set(CPACK_PACKAGE_NAME scramble)
set(CPACK_PACKAGE_VENDOR "The scramble developers")
set(CPACK_PACKAGE_CONTACT "The scramble developers <scramble@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Built per component, so that only the runtime one becomes the package.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME scramble)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "rewrites a file through a self-inverse position transform\n"
      " scramble replaces every byte of a file by a value computed from the byte and\n"
      " its offset; running it again restores the file byte for byte. The file is\n"
      " replaced atomically, so a failure never loses the original.")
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
