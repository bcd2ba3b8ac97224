# CPack post-build script: sets each Debian package's Installed-Size as dpkg-gencontrol counts
# it (KiB: each file and link at its own size rounded up, each folder 1), since CPack counts a
# symbolic link at the size of the file it points to. The package is unpacked with dpkg-deb,
# its control file corrected and the package built again by dpkg-deb; it replaces the original
# only once it is whole.
#
# The rebuilt package is the same bytes for the same commit wherever and whenever it is built:
# every file, folder and control file carries one time, SOURCE_DATE_EPOCH, which is the last
# commit's time when it is not set; modes are the usual 0755/0644 whatever the umask of the build;
# dpkg-deb writes the members in a fixed order, owned by root:root, and stamps the archive's own
# members with SOURCE_DATE_EPOCH.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${CPACK_VELQ_SOURCE_DIR}
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "git log found no commit in ${CPACK_VELQ_SOURCE_DIR}: set SOURCE_DATE_EPOCH to the "
      "time the package's files should carry (seconds since 1970)")
  endif()
elseif(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()

foreach(deb ${CPACK_PACKAGE_FILES})
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  set(kib 0)
  foreach(entry ${entries})
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${tree}/${entry})
      file(READ_SYMLINK ${tree}/${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${tree}/${entry})
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE ${tree}/${entry} bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")

  # Folders 0755, files 0755 when anyone may run them and 0644 otherwise (links keep theirs);
  # then every entry, links themselves and the tree's root included, at the one time.
  execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND find ${tree} -exec touch -h -d @${epoch} {} + RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "cannot set the modes and times of ${tree}")
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
            dpkg-deb --root-owner-group -Zxz -z6 -b ${tree} ${deb}.tmp
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -b ${tree} failed")
  endif()
  file(RENAME ${deb}.tmp ${deb})
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${deb}: Installed-Size ${kib}, files at ${epoch}")
endforeach()
