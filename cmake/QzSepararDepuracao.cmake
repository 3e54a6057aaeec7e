# Run by `cmake --install` for each installed program (QzInstalar.cmake): strips the installed
# copy and keeps its debug information as a file of its own, as Debian's -dbgsym packages do:
# PREFIX/lib/debug/.build-id/NN/REST.debug, named by the program's build id, with a GNU debug
# link in the program that names it. gdb finds it there through the build id when its
# debug-file-directory holds PREFIX/lib/debug (/usr/lib/debug, its default, for a /usr prefix).
# A program with no debug information (a Release build, or `--install --strip`) is only stripped.
#
# Set before including: QZ_INSTALADO (the program's path inside the prefix), QZ_OBJCOPY,
# QZ_READELF.
set(qz_prefixo "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(qz_programa "${qz_prefixo}/${QZ_INSTALADO}")

execute_process(COMMAND ${QZ_READELF} -S -W -n ${qz_programa} RESULT_VARIABLE qz_r OUTPUT_VARIABLE qz_elf
                ERROR_VARIABLE qz_erro)
if(NOT qz_r EQUAL 0)
  message(FATAL_ERROR "${qz_programa} cannot be read as a program: ${qz_erro}")
endif()

set(qz_ligacao)
if(qz_elf MATCHES "[ \t]\\.debug_info[ \t]")
  if(NOT qz_elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${qz_programa} has no build id to name its debug file by")
  endif()
  set(qz_depuracao "${qz_prefixo}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(qz_pasta "${qz_depuracao}" DIRECTORY)
  file(MAKE_DIRECTORY "${qz_pasta}")
  message(STATUS "Debug file: ${qz_depuracao}")
  # Written beside its place and renamed into it, so that no half-written file takes its name.
  execute_process(COMMAND ${QZ_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${qz_programa}
                          ${qz_depuracao}.parcial RESULT_VARIABLE qz_r ERROR_VARIABLE qz_erro)
  if(NOT qz_r EQUAL 0)
    file(REMOVE "${qz_depuracao}.parcial")
    message(FATAL_ERROR "the debug file of ${qz_programa} cannot be written: ${qz_erro}")
  endif()
  file(RENAME "${qz_depuracao}.parcial" "${qz_depuracao}")
  file(CHMOD "${qz_depuracao}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qz_depuracao}")
  set(qz_ligacao "--add-gnu-debuglink=${qz_depuracao}")
endif()

execute_process(COMMAND ${QZ_OBJCOPY} --strip-all ${qz_ligacao} ${qz_programa} RESULT_VARIABLE qz_r
                ERROR_VARIABLE qz_erro)
if(NOT qz_r EQUAL 0)
  message(FATAL_ERROR "${qz_programa} cannot be stripped: ${qz_erro}")
endif()
