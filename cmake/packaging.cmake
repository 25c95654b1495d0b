# `cpack` builds a Debian package of the tool on Linux and a ZIP of the program on Windows,
# both from the "runtime" install component.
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

include(CPack)
