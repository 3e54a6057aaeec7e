# The rooms of src/: each folder of the program is a target of its own, and sees only the
# headers of the rooms it names (and of those they name), so that an include of a room above it
# or of another console family does not compile.
include_guard(GLOBAL)

# qz_raiz_da_sala(alvo): gives `alvo` the include root of the room in the calling folder. Code
# names a room's headers by their path below src/ ("rede/websocket.hpp"); the root,
# <build>/src/salas/<alvo>, holds that path as links to the sources and nothing else. A room
# with rooms of its own inside (src/mesas and its families, src itself) is linked entry by entry,
# leaving those out; any other is one link to its folder, tests and all.
function(qz_raiz_da_sala alvo)
  set(raiz ${PROJECT_BINARY_DIR}/src/salas/${alvo})
  set(pasta ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH caminho ${PROJECT_SOURCE_DIR}/src ${pasta})
  file(GLOB entradas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${pasta}/*)
  set(salas_dentro)
  foreach(e ${entradas})
    get_filename_component(nome ${e} NAME)
    if(IS_DIRECTORY ${e} AND EXISTS ${e}/CMakeLists.txt AND NOT nome STREQUAL "fuzz")
      list(APPEND salas_dentro ${e})
    endif()
  endforeach()
  if(salas_dentro)
    set(ligacoes)
    foreach(e ${entradas})
      get_filename_component(nome ${e} NAME)
      if(NOT e IN_LIST salas_dentro AND NOT nome STREQUAL "CMakeLists.txt")
        list(APPEND ligacoes ${e})
      endif()
    endforeach()
    set(destino ${raiz}/${caminho})
  else()
    set(ligacoes ${pasta})
    get_filename_component(destino ${raiz}/${caminho} DIRECTORY)
  endif()
  file(MAKE_DIRECTORY ${destino})
  foreach(e ${ligacoes})
    get_filename_component(nome ${e} NAME)
    set(ligacao ${destino}/${nome})
    if(IS_SYMLINK ${ligacao})
      file(READ_SYMLINK ${ligacao} atual)
      if(atual STREQUAL e)
        continue()
      endif()
      file(REMOVE ${ligacao})
    endif()
    file(CREATE_LINK ${e} ${ligacao} SYMBOLIC)
  endforeach()
  target_include_directories(${alvo} PUBLIC ${raiz})
endfunction()

# qz_sala(alvo [FONTES ...] [USA ...]): the room in the calling folder as an object library:
# the listed sources, else every .cpp directly in the folder (its tests/ and fuzz/ are not
# part of it), its include root (above), and the rooms and libraries it uses, named under USA.
# The program's library links every room, so that the program and the tests that link it hold
# every room's objects once.
function(qz_sala alvo)
  cmake_parse_arguments(SALA "" "" "FONTES;USA" ${ARGN})
  if(NOT SALA_FONTES)
    file(GLOB SALA_FONTES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${alvo} OBJECT ${SALA_FONTES})
  qz_raiz_da_sala(${alvo})
  # The shell's services' folders (GIO, libsecret, libcurl) as every file of the program had
  # them; their -pthread would void the shared precompiled header.
  target_include_directories(${alvo} SYSTEM PRIVATE ${QZ_SERVICOS_INCLUDE_DIRS})
  target_link_libraries(${alvo} PUBLIC qz-comum qz-asio ${SALA_USA})
  qz_usar_pch(${alvo})
  target_link_libraries(qz-control-biblioteca PUBLIC ${alvo})
endfunction()
