# cmake --install: the programs, the filter module, the engine's libraries,
# the public headers, the CMake package (find_package(Cardloom), target
# Cardloom::cardloom) and a pkg-config file (pkg-config --static cardloom).
include(CMakePackageConfigHelpers)

set(CARDLOOM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Cardloom)

install(TARGETS cardloom cardloom_base cardloom_devices cardloom_markup cardloom_wml cardloom_convert
  EXPORT CardloomTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/cardloom DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT CardloomTargets NAMESPACE Cardloom:: DESTINATION ${CARDLOOM_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/CardloomConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CardloomConfig.cmake INSTALL_DESTINATION ${CARDLOOM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CardloomConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CardloomConfig.cmake ${CMAKE_BINARY_DIR}/CardloomConfigVersion.cmake
  DESTINATION ${CARDLOOM_CMAKE_DIR})

# The prefix is the one given to cmake --install, known only then.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/cardloom.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/cardloom.pc\" @ONLY)")

# The products, where they are built.
if(TARGET cardloom_cli)
  install(TARGETS cardloom_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET deckferry-host)
  install(TARGETS deckferry-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET Deckferry)
  install(TARGETS Deckferry LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/cardloom)
endif()
if(TARGET CardloomEdit)
  install(TARGETS CardloomEdit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
