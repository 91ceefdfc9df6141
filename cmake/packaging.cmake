# Installation and packages. The native build installs the programs, their
# manual pages (compressed) and the documents of share/doc/torvik, and packs
# them as a Debian package; the Windows build packs torvik.exe and the README
# as a zip.
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR "the Torvik authors")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS torvik RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

# What the package holds besides the built program, one line each: programs
# that are not compiled, manual pages (the section is the name's suffix), and
# Debian packages needed beyond the shared libraries that dpkg-shlibdeps finds.
set(torvik_scripts
  tools/torvik-report
)
set(torvik_manual_pages
  man/torvik.1
  man/torvik-report.1
)
set(torvik_depends
  python3
)

set(TORVIK_MAINTAINER "the Torvik authors <torvik@example.org>" CACHE STRING
  "Maintainer of the Debian package, as Name <address>")

include(GNUInstallDirs)
install(TARGETS torvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(torvik_scripts)
  install(PROGRAMS ${torvik_scripts} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# torvik-report's package, which the launcher finds from its own place at
# ../share/torvik: its modules alone, without their tests, the tests' helpers
# or a byte-code cache.
file(GLOB torvik_report_modules CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/torvik_report/*.py)
list(FILTER torvik_report_modules EXCLUDE REGEX "(_test|test_util)\\.py$")
install(FILES ${torvik_report_modules} DESTINATION ${CMAKE_INSTALL_DATADIR}/torvik/torvik_report)

# Manual pages and the changelog are installed as Debian wants them, compressed
# with gzip -9n: no name and no time stamp inside, so the same text gives the
# same bytes.
find_program(TORVIK_GZIP gzip)
if(NOT TORVIK_GZIP)
  message(FATAL_ERROR "Installing the manual pages needs gzip")
endif()
set(torvik_compressed)
# torvik_gzip(SOURCE DESTINATION): install SOURCE compressed into DESTINATION.
function(torvik_gzip source destination)
  get_filename_component(name "${source}" NAME)
  set(copy "${CMAKE_BINARY_DIR}/compressed/${name}")
  add_custom_command(OUTPUT "${copy}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/${source}" "${copy}"
    COMMAND ${TORVIK_GZIP} -9nf "${copy}"
    DEPENDS "${CMAKE_SOURCE_DIR}/${source}"
    COMMENT "Compressing ${source}"
    VERBATIM)
  install(FILES "${copy}.gz" DESTINATION "${destination}")
  set(torvik_compressed ${torvik_compressed} "${copy}.gz" PARENT_SCOPE)
endfunction()
foreach(page IN LISTS torvik_manual_pages)
  string(REGEX MATCH "[^.]+$" section "${page}")
  torvik_gzip(${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The Debian changelog, whose newest entry must be this version.
file(STRINGS packaging/changelog torvik_changelog_top LIMIT_COUNT 1)
if(NOT torvik_changelog_top MATCHES "^torvik \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()
torvik_gzip(packaging/changelog ${CMAKE_INSTALL_DOCDIR})
add_custom_target(torvik_documents ALL DEPENDS ${torvik_compressed})
install(FILES packaging/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TORVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN torvik_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file access benchmark: times writing and reading back one file")
# CPack puts the summary first. Lines of at most 79 characters; the page cache
# is named because on most machines it, and not the drive, is what a short run
# times.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Torvik writes a test file of a given length in blocks of 32768 bytes, reads
it back, and prints the seconds and the rate of each pass in kbytes per
second. The compressibility of the test data can be set, for drives and file
systems that compress on the fly.

By default it times the write and read calls alone, which on most machines
is the page cache. With /D it times the drive: the flush of the written data
lies inside the write pass's timing, and the file is put out of the page
cache before the read pass, which says how much of it stayed in memory; its
passes are timed in whole milliseconds, and a pass should last a second or
more (about 1 GiB on an SSD: torvik /mnt/disk /D /L:1048576). The default
run's clock ticks every 55 ms. torvik-report turns saved outputs
into CSV, JSON or Markdown rows with the bounds of each rate, summarises
repeated runs, compares two sets of results beyond the clock's resolution,
and draws them as an HTML page.")

include(CPack)
