# Where `cmake --install` puts the program and what CPack packs: the program, its menu entry, icon and AppStream
# metadata in the standard places; a .deb on Linux, a .zip on Windows.
include(GNUInstallDirs)

if(TARGET tarnquill)
  install(TARGETS tarnquill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  if(WIN32)
    # A window program, without a console; its manifest makes narrow paths UTF-8 for the libraries too.
    set_target_properties(tarnquill PROPERTIES WIN32_EXECUTABLE ON)
    target_sources(tarnquill PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/tarnquill.manifest)
    # Qt's libraries and plugins beside the program.
    qt_generate_deploy_app_script(TARGET tarnquill OUTPUT_SCRIPT tarnquill_deploy NO_UNSUPPORTED_PLATFORM_ERROR)
    install(SCRIPT ${tarnquill_deploy})
    # Windows has no shared PROJ data: the program carries proj.db in share/proj beside its bin folder, where it
    # looks when PROJ finds none.
    find_file(TARNQUILL_PROJ_DB proj.db PATH_SUFFIXES share/proj REQUIRED)
    install(FILES ${TARNQUILL_PROJ_DB} DESTINATION ${CMAKE_INSTALL_DATADIR}/proj)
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
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  # The dependencies are those of the binary, as dpkg-shlibdeps finds them (PROJ's data comes with libproj).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
