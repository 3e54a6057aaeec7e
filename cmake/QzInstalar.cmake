# Installing the program: `cmake --install build --prefix PREFIX` puts qz-control in PREFIX/bin,
# the plug-in host it starts in PREFIX/libexec/qz-control, the ready-made demo multitracks in
# PREFIX/share/qz-control, and the desktop entry, icon and AppStream metadata where the desktop
# looks for them. The installed program finds its host and resources from its own folder
# (qz-comum/pastas.hpp), so these folders keep their places relative to each other.
include(GNUInstallDirs)

set(QZ_INSTALACAO ${PROJECT_SOURCE_DIR}/instalacao)

if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin" OR NOT CMAKE_INSTALL_DATADIR STREQUAL "share"
   OR NOT CMAKE_INSTALL_LIBEXECDIR MATCHES "^(libexec|lib)$")
  message(WARNING "qz-control looks for qz-plugins in ../libexec/qz-control or ../lib/qz-control and for "
                  "its resources in ../share/qz-control beside bin/: with these install folders set "
                  "QZ_PLUGINS_BIN and QZ_RECURSOS for the installed program")
endif()

install(TARGETS qz-control RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qz-plugins RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qz-control)
# The installed programs are stripped; their debug information goes to PREFIX/lib/debug, each
# file named by its program's build id (cmake/QzSepararDepuracao.cmake).
foreach(instalado ${CMAKE_INSTALL_BINDIR}/qz-control ${CMAKE_INSTALL_LIBEXECDIR}/qz-control/qz-plugins)
  install(CODE "set(QZ_INSTALADO \"${instalado}\")
    set(QZ_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(QZ_READELF \"${CMAKE_READELF}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/QzSepararDepuracao.cmake\")")
endforeach()
target_link_options(qz-control PRIVATE LINKER:--build-id)
target_link_options(qz-plugins PRIVATE LINKER:--build-id)
install(DIRECTORY ${QZ_INSTALACAO}/multipistas-demo DESTINATION ${CMAKE_INSTALL_DATADIR}/qz-control)
install(FILES ${QZ_INSTALACAO}/${QZ_ID_DO_APP}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QZ_INSTALACAO}/${QZ_ID_DO_APP}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${QZ_INSTALACAO}/${QZ_ID_DO_APP}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Installs this build into a temporary prefix, validates the desktop files with Debian's tools,
# reads the installed programs' symbols through their debug files with gdb, and starts the
# installed program without a window.
qz_teste_python(qz-instalacao LABEL instalacao SCRIPT ${QZ_INSTALACAO}/tests/instalacao_teste.py
  ARGS ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:qz-control> $<TARGET_FILE:qz-plugins>)
