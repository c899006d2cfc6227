# Installation (make install / make uninstall), manual pages, service definitions and the Debian
# package (make deb). Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

install(TARGETS quillmere-server quillmere-convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages made from the programs' own --help and --version, so they cannot drift apart;
# compressed as Debian and macOS expect them, without a time stamp so rebuilds are identical.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(quillmere_man_folder ${CMAKE_BINARY_DIR}/man)
set(quillmere-server_summary "home-network web service that converts music files to higher sample rates")
set(quillmere-convert_summary "convert music files to higher sample rates from the command line")
set(quillmere_man_pages)
foreach(program quillmere-server quillmere-convert)
  set(page ${quillmere_man_folder}/${program}.1)
  set(include_file ${CMAKE_CURRENT_LIST_DIR}/man/${program}.h2m)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${quillmere_man_folder}
    # The help texts are German: without a UTF-8 locale their umlauts would turn into "??".
    COMMAND ${HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --section=1 "--name=${${program}_summary}"
            --include=${include_file} --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${program} ${include_file}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND quillmere_man_pages ${page}.gz)
endforeach()
add_custom_target(man-pages ALL DEPENDS ${quillmere_man_pages})
install(FILES ${quillmere_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Service definitions name the installed program, so they are written at install time, when the
# prefix (cmake --install --prefix, or the package's /usr) is known.
# On macOS the LaunchAgent (PREFIX/share/quillmere/com.quillmere.server.plist, to be copied to
# ~/Library/LaunchAgents) starts the installed service at login; elsewhere the systemd units do.
if(APPLE)
  install(CODE "
    set(QUILLMERE_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(QUILLMERE_DATADIR ${CMAKE_INSTALL_DATADIR})
    set(QUILLMERE_STAGING ${CMAKE_BINARY_DIR}/packaging/LaunchAgent)
    include(${CMAKE_CURRENT_LIST_DIR}/macos/launch-agent.cmake)
  ")
else()
  set(quillmere_units ${CMAKE_CURRENT_LIST_DIR}/systemd)
  install(CODE "
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(staging ${CMAKE_BINARY_DIR}/packaging/units)
    configure_file(${quillmere_units}/quillmere-user.service.in \${staging}/user/quillmere.service @ONLY)
    configure_file(${quillmere_units}/quillmere-system.service.in \${staging}/system/quillmere.service @ONLY)
    # Debian's packages keep system units in /lib/systemd/system (systemd.pc says so on
    # Debian 12); any other prefix has systemd look in <prefix>/lib/systemd/system.
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(system_units /lib/systemd/system)
    else()
      set(system_units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    file(INSTALL \${staging}/system/quillmere.service DESTINATION \"\${system_units}\")
    file(INSTALL \${staging}/user/quillmere.service DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
    file(INSTALL ${quillmere_units}/quillmere.sysusers.conf DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/sysusers.d\"
         RENAME quillmere.conf)
  ")
endif()

# The Debian package: the installed tree under /usr, with the units installed but not enabled
# (a listener chooses the user or the system unit), and dependencies on the Debian library
# packages the programs link, as dpkg-shlibdeps finds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillmere developers <developers@quillmere.example.org>")
# A Debian revision: Debian treats a version without one as a native package.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music upsampling service for the home network")
set(CPACK_PACKAGE_DESCRIPTION "Quillmere converts music files (FLAC, WAV, AIFF, Apple Lossless) to
higher sample rates: 24/32-bit FLAC or WAV, or 1-bit DSD (DSF). It runs as a
background service and is driven from one web page in the home network.")
# GPL-3.0-or-later (SPDX): the programs link FFTW, which is GPL. The Debian package states it in
# its copyright file (debian/copyright); generators with a licence field or page take these.
set(CPACK_RPM_PACKAGE_LICENSE GPL-3.0-or-later)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_SET_DESTDIR ON)
# With DESTDIR staging CPack installs under CPACK_INSTALL_PREFIX, not the packaging prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian wants a copyright file and a compressed changelog in the package's doc folder; only
# the package gets them, not make install.
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/install-doc.cmake)
include(CPack)
