# Installation and packages. The native build installs the program and its
# manual page and packs them as a Debian package; the Windows build packs
# torvik.exe and the README as a zip.
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR "Torvik authors")
set(CPACK_PACKAGE_CONTACT "Torvik authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "File access benchmark: times writing and reading back one large file")
set(CPACK_PACKAGE_DESCRIPTION
    "Torvik writes a test file of a given length in blocks of 32768 bytes, reads it back, and
reports the seconds and the rate of each pass in kbytes per second. The compressibility of
the test data can be set, for drives and file systems that compress on the fly.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS torvik RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  include(GNUInstallDirs)
  install(TARGETS torvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/torvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # torvik-report, the outputs as rows of data, runs with python3.
  install(PROGRAMS tools/torvik-report DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/torvik-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
