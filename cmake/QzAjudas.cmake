# Shared build settings and the helpers every component uses.
include_guard(GLOBAL)

find_program(QZ_CCACHE ccache)
if(QZ_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QZ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QZ_CCACHE})
endif()

# Parts of the system depend on exact IEEE behaviour: no contraction, no fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# Asio and Beast are compiled once (libs/qz-asio); every file sees the same definitions so that
# the shared precompiled header stays valid.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

# The sanitizer build: AddressSanitizer on every file; UndefinedBehaviorSanitizer on the
# libraries' files that parse, decode and compute (see qz_ubsan_nas_fontes), where it finds the
# most for what it costs. The programs' files and the test bodies, which cost the most to compile
# under it, have AddressSanitizer only; the fuzz build runs every parser under both.
if(QZ_SANITIZAR)
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QZ_TSAN)
  if(QZ_SANITIZAR)
    message(FATAL_ERROR "QZ_TSAN and QZ_SANITIZAR cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
set(QZ_UBSAN_OPCOES -fsanitize=undefined -fno-sanitize-recover=undefined)

# Gives every source of every target below `pasta` UndefinedBehaviorSanitizer, except test and
# benchmark files, the command table's slices, files that include Asio, Beast or GTK, and the
# programs' own sources (src/, qz-plugins/): the libraries that decode and compute keep it, and
# the parsers of outside input in the programs run under it in the fuzz build.
# The root CMakeLists.txt calls it once, after every target exists.
function(qz_ubsan_nas_fontes pasta)
  if(NOT QZ_SANITIZAR)
    return()
  endif()
  get_property(alvos DIRECTORY ${pasta} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(alvo ${alvos})
    get_target_property(tipo ${alvo} TYPE)
    if(NOT tipo MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(fontes ${alvo} SOURCES)
    get_target_property(base ${alvo} SOURCE_DIR)
    foreach(f ${fontes})
      if(NOT f MATCHES "\\.(cpp|cc|c)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${f})
        set(f ${base}/${f})
      endif()
      if(f MATCHES "/(tests|bench|ferramentas)/|/comandos/fatia_|/cmake/pch\\.cpp$" OR NOT EXISTS ${f})
        continue()
      endif()
      string(FIND "${f}" "${PROJECT_SOURCE_DIR}/src/" em_src)
      string(FIND "${f}" "${PROJECT_SOURCE_DIR}/qz-plugins/" em_plugins)
      if(em_src EQUAL 0 OR em_plugins EQUAL 0)
        continue()
      endif()
      file(STRINGS ${f} pesados REGEX "#include <(boost/(asio|beast)|gtk/|webkit2/)")
      if(pesados)
        continue()
      endif()
      set_property(SOURCE ${f} TARGET_DIRECTORY ${alvo} APPEND PROPERTY COMPILE_OPTIONS ${QZ_UBSAN_OPCOES})
    endforeach()
  endforeach()
  get_property(subpastas DIRECTORY ${pasta} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subpastas})
    qz_ubsan_nas_fontes(${sub})
  endforeach()
endfunction()

# The fuzz build: every library carries the coverage hooks and the sanitizers; the harnesses
# link libFuzzer itself (fuzz/CMakeLists.txt).
if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  set(QZ_SANITIZADORES_DO_FUZZ address,undefined,float-cast-overflow)
  add_compile_options(-fsanitize=fuzzer-no-link,${QZ_SANITIZADORES_DO_FUZZ} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # Each function in a section of its own and lld dropping what no harness reaches, so that
  # the harnesses link only the code they run (and what that code leaves unreached need not be
  # built at all).
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-fsanitize=${QZ_SANITIZADORES_DO_FUZZ} -fuse-ld=lld -Wl,--gc-sections)
  # clang warns where libstdc++ 12 calls its own deprecated helpers (stable_sort).
  add_compile_options(-Wno-deprecated-declarations)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
if(QZ_TESTES)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The program's identifier: its data folders' name (qz-comum/pastas.hpp), its desktop entry's
# and icon's names (instalacao/), and its window's application id.
set(QZ_ID_DO_APP com.dunmere.velmo16controller)

set(QZ_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter that runs the Python test peers")

# One precompiled header shared by every target: the heavy common headers.
add_library(qz-pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(qz-pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
set(QZ_PCH_CABECALHOS
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <optional> <expected> <functional>
  <mutex> <memory> <string_view> <map>)
target_precompile_headers(qz-pch PRIVATE ${QZ_PCH_CABECALHOS})

function(qz_usar_pch alvo)
  target_precompile_headers(${alvo} REUSE_FROM qz-pch)
endfunction()

# In the sanitizer build the test sources (which hold no code under test: that lives in the
# libraries they link) compile without optimisation, about a third faster, with a precompiled
# header of their own, since one header serves only sources of the same optimisation level.
# That header also holds GoogleTest and the standard headers most tests include: parsing them
# was about a third of a test file's compile time.
if(QZ_SANITIZAR)
  add_library(qz-pch-O0 OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(qz-pch-O0 PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(qz-pch-O0 PRIVATE -O0)
  target_precompile_headers(qz-pch-O0 PRIVATE ${QZ_PCH_CABECALHOS})
endif()

# qz_sem_otimizacao(alvo fontes...): in the sanitizer build these sources of `alvo` compile
# without optimisation, on the unoptimised precompiled header above. Meant for the few files
# that cost the most to optimise under the sanitizers and run nothing hot in the tests (the
# plan and project readers, the WebSocket clients): each compiles in a half to a third of the
# time, and keeps every sanitizer it had.
function(qz_sem_otimizacao alvo)
  if(NOT QZ_SANITIZAR)
    return()
  endif()
  set(pch ${PROJECT_BINARY_DIR}/CMakeFiles/qz-pch-O0.dir/cmake_pch.hxx)
  foreach(f ${ARGN})
    set_property(SOURCE ${f} TARGET_DIRECTORY ${alvo} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    set_property(SOURCE ${f} TARGET_DIRECTORY ${alvo} APPEND PROPERTY COMPILE_OPTIONS
      -O0 -Winvalid-pch -include ${pch})
    set_property(SOURCE ${f} TARGET_DIRECTORY ${alvo} APPEND PROPERTY OBJECT_DEPENDS ${pch}.gch)
  endforeach()
endfunction()

if(QZ_SANITIZAR AND QZ_TESTES)
  add_library(qz-pch-testes OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(qz-pch-testes PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
  target_compile_options(qz-pch-testes PRIVATE -O0)
  target_precompile_headers(qz-pch-testes PRIVATE ${QZ_PCH_CABECALHOS}
    <gtest/gtest.h> <thread> <filesystem> <fstream> <chrono> <atomic> <cmath> <limits>
    <algorithm> <array> <set> <sstream>)
endif()

# qz_teste(NAME LABEL component SOURCES ... LIBS ... [SOZINHOS ...]): one GoogleTest binary;
# every test in it carries the component's CTest label.
function(qz_teste nome)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;SOZINHOS" ${ARGN})
  if(NOT QZ_TESTES)
    return()
  endif()
  add_executable(${nome} ${T_SOURCES})
  target_link_libraries(${nome} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test binary's files compile a few at a time as one unit: each file alone spends most of
  # its time loading the precompiled header and instantiating the same GoogleTest templates.
  # Helpers in one file's anonymous namespace are therefore seen by the files batched with it;
  # files whose helpers share a name with another file's are listed under SOZINHOS and compile
  # on their own.
  set_target_properties(${nome} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  # Fixtures in a file's anonymous namespace are fine in a .cpp; GCC warns about them only because
  # the batch includes the file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${nome} PRIVATE -Wno-subobject-linkage)
  endif()
  if(T_SOZINHOS)
    set_source_files_properties(${T_SOZINHOS} TARGET_DIRECTORY ${nome} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(QZ_SANITIZAR)
    target_compile_options(${nome} PRIVATE -O0)
    target_precompile_headers(${nome} REUSE_FROM qz-pch-testes)
  else()
    qz_usar_pch(${nome})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The environment reaches the tests through the executor, which discovery and every run use.
  set_property(TARGET ${nome} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env
    "QZ_PYTHON=${QZ_PYTHON}" "QZ_RAIZ=${PROJECT_SOURCE_DIR}"
    "QZ_BUILD=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${nome}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# The program as users build it (RelWithDebInfo, scripts/executar.sh's build/): when set, the
# servers' hostile-peer tests run against it as well (scripts/testar.sh sets it).
set(QZ_PROGRAMA_OTIMIZADO "" CACHE FILEPATH
    "qz-control of the build users run, for the hostile-peer tests (empty: only the test build)")

# qz_teste_python(NAME LABEL label... SCRIPT file [ARGS ...] [OTIMIZADO]): a test run by the
# system Python. With OTIMIZADO and QZ_PROGRAMA_OTIMIZADO set, the same script runs a second
# time as NAME-otimizado (labels: the component's and `otimizado`), with that program in place
# of the test build's qz-control.
function(qz_teste_python nome)
  cmake_parse_arguments(T "OTIMIZADO;SOZINHO" "SCRIPT;TIMEOUT" "ARGS;LABEL" ${ARGN})
  if(NOT QZ_TESTES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${nome} COMMAND ${QZ_PYTHON} ${T_SCRIPT} ${T_ARGS})
  set_tests_properties(${nome} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QZ_RAIZ=${PROJECT_SOURCE_DIR};QZ_BUILD=${PROJECT_BINARY_DIR}")
  if(T_SOZINHO)
    # A test that holds a real-time audio graph to the frame: nothing else of the suite runs
    # beside it, so a full machine does not take the sound server's turns.
    set_tests_properties(${nome} PROPERTIES RUN_SERIAL ON)
  endif()
  if(T_OTIMIZADO AND QZ_PROGRAMA_OTIMIZADO)
    set(args)
    foreach(a ${T_ARGS})
      if(a STREQUAL "$<TARGET_FILE:qz-control>")
        set(a ${QZ_PROGRAMA_OTIMIZADO})
      endif()
      list(APPEND args ${a})
    endforeach()
    add_test(NAME ${nome}-otimizado COMMAND ${QZ_PYTHON} ${T_SCRIPT} ${args})
    set_tests_properties(${nome}-otimizado PROPERTIES LABELS "${T_LABEL};otimizado" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QZ_RAIZ=${PROJECT_SOURCE_DIR};QZ_BUILD=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# qz_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark binary named qz-bench-NAME.
function(qz_benchmark nome)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(qz-bench-${nome} ${B_SOURCES} ${PROJECT_SOURCE_DIR}/bench/comum/largura.cpp)
  target_link_libraries(qz-bench-${nome} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(qz-bench-${nome} PRIVATE ${PROJECT_SOURCE_DIR}/libs/qz-comum/include)
  qz_usar_pch(qz-bench-${nome})
endfunction()
