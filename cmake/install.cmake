# Where `cmake --install` puts the program and what CPack packs: the program, its menu entry, icon and AppStream
# metadata in the standard places; a .deb on Linux. The Windows packages are made by scripts/windows.sh.
include(GNUInstallDirs)

install(TARGETS tarnquill-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # A console program; its manifest makes narrow paths UTF-8 for the libraries, as the window's does.
  set(cli_resources ${CMAKE_CURRENT_BINARY_DIR}/tarnquill_cli_resources.rc)
  file(WRITE ${cli_resources} "1 24 \"${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/tarnquill.manifest\"\n")
  set_source_files_properties(${cli_resources} PROPERTIES OBJECT_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/tarnquill.manifest)
  target_sources(tarnquill-cli PRIVATE ${cli_resources})
else()
  install(FILES packaging/tarnquill-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(TARGET tarnquill)
  install(TARGETS tarnquill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  if(WIN32)
    # A window program, without a console, with two resources: its icon, drawn from the SVG at build time
    # (Windows and Qt show the program's first icon), and its manifest, which makes narrow paths UTF-8 for the
    # libraries too.
    set(icon ${CMAKE_CURRENT_BINARY_DIR}/tarnquill.ico)
    set(make_icon ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/make_icon.sh)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${make_icon} ${CMAKE_CURRENT_LIST_DIR}/../packaging/tarnquill.svg ${icon}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../packaging/tarnquill.svg ${make_icon} VERBATIM)
    set(manifest ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/tarnquill.manifest)
    set(resources ${CMAKE_CURRENT_BINARY_DIR}/tarnquill_resources.rc)
    file(WRITE ${resources} "IDI_ICON1 ICON \"${icon}\"\n1 24 \"${manifest}\"\n")
    set_source_files_properties(${resources} PROPERTIES OBJECT_DEPENDS "${icon};${manifest}")
    set_target_properties(tarnquill PROPERTIES WIN32_EXECUTABLE ON)
    target_sources(tarnquill PRIVATE ${resources})
  else()
    install(FILES packaging/tarnquill.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES packaging/tarnquill.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES packaging/tarnquill.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  endif()
endif()

set(CPACK_PACKAGE_NAME tarnquill)
set(CPACK_PACKAGE_VENDOR "Tarnquill developers")
set(CPACK_PACKAGE_CONTACT "Tarnquill developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simplify and buffer lake and river outlines for scenery and GIS")
set(CPACK_PACKAGE_DESCRIPTION "Reads the water polygons of an ESRI Shapefile, a KML file or an FSData scenery \
XML file, simplifies each outline at one metre and saves it with a copy grown by a buffer distance, in any of the \
three formats.")
set(CPACK_PACKAGE_EXECUTABLES tarnquill Tarnquill)
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  # The dependencies are those of the binary, as dpkg-shlibdeps finds them (PROJ's data comes with libproj).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
