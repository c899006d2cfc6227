# Run by CPack while it stages the Debian package: the copyright file and the changelog,
# compressed without a time stamp as Debian requires.
if("$ENV{DESTDIR}" STREQUAL "")
  message(FATAL_ERROR "install-doc.cmake stages into DESTDIR only (CPACK_SET_DESTDIR)")
endif()
get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
# Beside the staged tree, so that nothing lands in the folder cpack was started from.
set(staging "$ENV{DESTDIR}.doc")
file(MAKE_DIRECTORY ${staging})
configure_file(${here}/changelog ${staging}/changelog.Debian COPYONLY)
execute_process(COMMAND gzip -9nf ${staging}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL ${here}/copyright ${staging}/changelog.Debian.gz DESTINATION /usr/share/doc/quillmere)
