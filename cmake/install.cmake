# What `cmake --install` puts where: the tool with its manual and documents (component
# "runtime"), and the transform library with its header, CMake package and pkg-config file
# (component "development").
# The documents are the README and those that it links to, laid out as in the sources, so that
# its links lead to them where they are installed.
set(scramble_documents README.md LICENSE CONTRIBUTING.md)
set(scramble_linked_documents doc/guarantees.md doc/library.md doc/performance.md doc/windows.md)
if(WIN32)
  # A folder to unpack and run from: the program beside its documents.
  install(TARGETS scramble RUNTIME DESTINATION . COMPONENT runtime)
  install(FILES ${scramble_documents} DESTINATION . COMPONENT runtime)
  install(FILES ${scramble_linked_documents} DESTINATION doc COMPONENT runtime)
  return()
endif()

install(TARGETS scramble RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${scramble_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${scramble_linked_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc
        COMPONENT runtime)

# The manual compressed, as Debian wants it: `gzip -9n` stores neither a name nor a time, so
# that two builds of the same sources give the same bytes.
find_program(SCRAMBLE_GZIP gzip REQUIRED)
# The copy that gzip replaces lies beside the compressed file, not where the source is.
function(scramble_compress source compressed)
  string(REGEX REPLACE "\\.gz$" "" uncompressed "${compressed}")
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${uncompressed}
                     COMMAND ${SCRAMBLE_GZIP} -9nf ${uncompressed}
                     DEPENDS ${source} VERBATIM)
endfunction()
set(scramble_manual ${PROJECT_BINARY_DIR}/scramble.1.gz)
scramble_compress(${PROJECT_SOURCE_DIR}/doc/scramble.1 ${scramble_manual})
add_custom_target(scramble_manual ALL DEPENDS ${scramble_manual})
install(FILES ${scramble_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

set(scramble_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/scramble)
install(TARGETS scramble_transform EXPORT scramble-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT scramble-targets NAMESPACE scramble:: DESTINATION ${scramble_package_dir}
        COMPONENT development)

include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/scramble-config.cmake.in
                              ${PROJECT_BINARY_DIR}/scramble-config.cmake
                              INSTALL_DESTINATION ${scramble_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/scramble-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/scramble-config.cmake
              ${PROJECT_BINARY_DIR}/scramble-config-version.cmake
        DESTINATION ${scramble_package_dir} COMPONENT development)

file(RELATIVE_PATH scramble_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" scramble_pc_to_prefix "${scramble_pc_to_prefix}")
configure_file(cmake/scramble.pc.in ${PROJECT_BINARY_DIR}/scramble.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/scramble.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
