# Writes the LaunchAgent of an installation into PREFIX/share/quillmere, naming the installed
# program. Run at install time by the install rule of packaging.cmake (macOS only); the packaging
# tests run it on any system:
#   cmake -DCMAKE_INSTALL_PREFIX=/usr/local -DQUILLMERE_BINDIR=bin -DQUILLMERE_DATADIR=share
#         -DQUILLMERE_STAGING=build/packaging/LaunchAgent -P packaging/macos/launch-agent.cmake
# (DESTDIR in the environment stages it elsewhere, as for every installed file).
foreach(variable QUILLMERE_BINDIR QUILLMERE_DATADIR QUILLMERE_STAGING)
  if(NOT ${variable})
    message(FATAL_ERROR "launch-agent.cmake needs ${variable}")
  endif()
endforeach()
set(BUNDLE_ID com.quillmere.server)
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${QUILLMERE_BINDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere.plist.in ${QUILLMERE_STAGING}/${BUNDLE_ID}.plist @ONLY)
file(INSTALL ${QUILLMERE_STAGING}/${BUNDLE_ID}.plist DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUILLMERE_DATADIR}/quillmere")
