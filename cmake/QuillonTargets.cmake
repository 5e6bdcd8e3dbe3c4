# Build helpers shared by every module.
#
# quillon_library(<name> [QT] SOURCES ... [DEPS quillon libs...] [EXTERNAL imported targets...])
#   A static, position-independent library quillon_<name> (alias quillon::<name>) whose public
#   headers live in <folder>/include. It also declares quillon_<name>_nosan, built only when
#   something links it: the same sources without sanitizers, for code loaded into processes we do
#   not build (the OpenVPN plug-in). Without SOURCES the module is its headers only (an interface
#   library). QT runs moc, uic and rcc on the sources (Qt modules link Qt6:: targets through
#   EXTERNAL); quillon_executable and quillon_test take QT too.
#
# quillon_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|e2e] [LOCKS resource...])
#   A GoogleTest executable registered with CTest under the given labels. LOCKS names shared system
#   resources (a system user, a fixed port) that tests of several executables change: CTest never
#   runs two tests holding the same lock at once.
#   Unit and integration programs are one CTest entry each, named after the program, that runs all
#   its tests in one process: a process start (sanitizer set-up, a private keyring or bus) costs
#   more than most tests, and what a program shares (the keyring, the service emulator) is started
#   once. GoogleTest's output names each failed test (`ctest --output-on-failure`); run the
#   program with --gtest_filter to repeat one. End-to-end programs keep one entry per test: each
#   test builds its own namespaces and daemons, so a process per test costs nothing beside it,
#   keeps them apart and lets CTest run them side by side.

# Every program and library: the relative relocations packed (DT_RELR, a bitmap in place of 24
# bytes for each pointer the loader adjusts at start) and the dynamic symbol tables optimised, so
# that what the loader reads and keeps mapped is smaller.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUILLON_LINKER_PACKS_RELOCATIONS)
if(QUILLON_LINKER_PACKS_RELOCATIONS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
add_link_options(-Wl,-O1)

add_library(quillon_warnings INTERFACE)
target_compile_options(quillon_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)

add_library(quillon_sanitize INTERFACE)
if(QUILLON_SANITIZE)
  target_compile_options(quillon_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=undefined)
  target_link_options(quillon_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# moc, uic and rcc for a target that uses Qt.
function(quillon_use_qt target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
endfunction()

function(quillon_library name)
  cmake_parse_arguments(Q "QT" "" "SOURCES;DEPS;EXTERNAL;PRIVATE_EXTERNAL" ${ARGN})
  set(target quillon_${name})
  if(NOT Q_SOURCES)
    foreach(variant ${target} ${target}_nosan)
      add_library(${variant} INTERFACE)
      target_include_directories(${variant} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_link_libraries(${variant} INTERFACE ${Q_EXTERNAL})
    endforeach()
    add_library(quillon::${name} ALIAS ${target})
    foreach(dep IN LISTS Q_DEPS)
      target_link_libraries(${target} INTERFACE quillon_${dep})
      target_link_libraries(${target}_nosan INTERFACE quillon_${dep}_nosan)
    endforeach()
    return()
  endif()
  add_library(${target} STATIC ${Q_SOURCES})
  add_library(quillon::${name} ALIAS ${target})
  if(Q_QT)
    quillon_use_qt(${target})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE quillon_warnings PUBLIC quillon_sanitize)
  target_link_libraries(${target} PRIVATE ${Q_PRIVATE_EXTERNAL})
  target_link_libraries(${target} PUBLIC ${Q_EXTERNAL})
  foreach(dep IN LISTS Q_DEPS)
    target_link_libraries(${target} PUBLIC quillon_${dep})
  endforeach()

  add_library(${target}_nosan STATIC EXCLUDE_FROM_ALL ${Q_SOURCES})
  if(Q_QT)
    quillon_use_qt(${target}_nosan)
  endif()
  target_include_directories(${target}_nosan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_nosan PRIVATE quillon_warnings ${Q_PRIVATE_EXTERNAL})
  target_link_libraries(${target}_nosan PUBLIC ${Q_EXTERNAL})
  foreach(dep IN LISTS Q_DEPS)
    target_link_libraries(${target}_nosan PUBLIC quillon_${dep}_nosan)
  endforeach()
endfunction()

# An executable of the system (daemon, tool). Sanitized in the dev preset like the libraries.
function(quillon_executable name)
  cmake_parse_arguments(Q "QT" "" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  if(Q_QT)
    quillon_use_qt(${name})
  endif()
  target_link_libraries(${name} PRIVATE quillon_warnings quillon_sanitize ${Q_EXTERNAL})
  foreach(dep IN LISTS Q_DEPS)
    target_link_libraries(${name} PRIVATE quillon_${dep})
  endforeach()
endfunction()

function(quillon_test name)
  cmake_parse_arguments(Q "QT" "" "SOURCES;DEPS;EXTERNAL;LABELS;LOCKS" ${ARGN})
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  add_executable(${name} ${Q_SOURCES})
  if(Q_QT)
    quillon_use_qt(${name})
  endif()
  target_link_libraries(${name} PRIVATE quillon_warnings quillon_sanitize GTest::gtest GTest::gmock
                                        GTest::gtest_main ${Q_EXTERNAL})
  foreach(dep IN LISTS Q_DEPS)
    target_link_libraries(${name} PRIVATE quillon_${dep})
  endforeach()
  target_compile_definitions(${name} PRIVATE QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUILLON_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The shared precompiled headers (tests/pch) are made with -fPIC and -pthread (its _REENTRANT);
  # a program compiled otherwise could not use them. The later -fPIC wins over -fPIE.
  target_compile_options(${name} PRIVATE -fPIC -pthread)
  if(Q_QT)
    target_precompile_headers(${name} REUSE_FROM quillon_test_qt_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM quillon_test_pch)
  endif()
  if("e2e" IN_LIST Q_LABELS)
    # The discovery flattens list-valued PROPERTIES (two labels would become a label and a
    # property name), so the labels and locks are set on the discovered tests by a script of ours
    # that CTest reads after the discovery's.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS
                         DISCOVERY_TIMEOUT 60)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    set(lock_property "")
    if(Q_LOCKS)
      set(lock_property " RESOURCE_LOCK \"${Q_LOCKS}\"")
    endif()
    file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES "
                         "LABELS \"${Q_LABELS}\"${lock_property})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}")
  if(Q_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${Q_LOCKS}")
  endif()
endfunction()
