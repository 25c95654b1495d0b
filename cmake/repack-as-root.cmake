# Run by cpack once it has made its packages (CPACK_PACKAGE_FILES): packs each tarball again, the
# same files and times, with root as the owner and group of every entry, as release tarballs
# have them, instead of the user who built it, and with the modes that a prefix's files have
# whatever the builder's umask: 0755 for directories and for the program in bin/, 0644 for
# every other file. Unpacked over an existing prefix, it leaves that prefix's directories open
# to every user. A ZIP records no owner, and a Debian package is root's already.
find_program(scramble_tar tar REQUIRED)
set(scramble_program_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
set(scramble_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked ${archive}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${scramble_tar} --extract --file ${archive}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${unpacked}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} OR entry MATCHES "/bin/[^/]+$")
      file(CHMOD ${entry} PERMISSIONS ${scramble_program_mode})
    else()
      file(CHMOD ${entry} PERMISSIONS ${scramble_file_mode})
    endif()
  endforeach()
  file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
  execute_process(COMMAND ${scramble_tar} --create --gzip --sort=name --owner=0 --group=0
                          --numeric-owner --file ${archive} ${entries}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
