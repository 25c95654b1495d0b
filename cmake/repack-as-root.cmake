# Run by cpack once it has made its packages (CPACK_PACKAGE_FILES): packs each tarball again, the
# same files, modes and times, with root as the owner and group of every entry, as release
# tarballs have them, instead of the user who built it. A ZIP records no owner, and a Debian
# package is root's already.
find_program(scramble_tar tar REQUIRED)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked ${archive}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  # --preserve-permissions: the modes as packed, not as the builder's umask would make them.
  execute_process(COMMAND ${scramble_tar} --extract --preserve-permissions --file ${archive}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
  execute_process(COMMAND ${scramble_tar} --create --gzip --sort=name --owner=0 --group=0
                          --numeric-owner --file ${archive} ${entries}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
