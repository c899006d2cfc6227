# Removes exactly the files one installation wrote, as listed in its manifest, one path per line:
#   cmake -DMANIFEST=build/installed-files.txt -P packaging/uninstall.cmake
# (make install keeps DESTDIR in those paths; for CMake's own install_manifest.txt, which leaves
# it out, give the installation's DESTDIR as -DDESTDIR=...).
# DESTDIR is read from the command line only, never from the environment: make exports a DESTDIR
# given on its command line to every recipe, and make uninstall's manifest already holds it.
# Folders stay: they may be shared with other programs (/usr/local/bin, share/man/man1).
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no manifest ${MANIFEST} (run make install first)")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(entry IN LISTS installed)
  set(path "${DESTDIR}${entry}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
