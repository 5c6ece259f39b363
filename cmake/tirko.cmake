# Precompiled third-party headers. Every unit parses the same heavy headers (JSON, asio,
# spdlog/fmt, Qt, GoogleTest), so each world compiles them once, from one header per library family
# in cmake/pch/, and its targets reuse that: engine, engine_test (with GoogleTest), qt (the app
# world: Qt, position-independent) and qt_test. A compiled header only fits targets whose flags
# match the ones it was made with: the same -fPIC, and every macro defined then still defined the
# same way (-Winvalid-pch turns a mismatch into an error, so it never goes unnoticed).
option(TIRKO_PCH "Precompile the heavy third-party headers" ON)

# Unity builds: a target's sources are compiled a batch at a time, as one unit each. A unit's time
# goes mostly to generating the same inline templates (asio coroutines, std::function, GoogleTest
# bodies) that every file of a target instantiates again; a batch generates them once. Names local
# to a file must therefore be distinct within its target. OFF compiles one file per unit (quicker
# rebuilds of one file; the fuzz build).
option(TIRKO_UNITY "Compile each target's sources in batches" ON)
set(TIRKO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unit of a unity build")
if(TIRKO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TIRKO_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC spares only a unit's main file this warning (a type there that uses a file-local type
    # can't be defined twice); in a batch every file is an included one, coroutine frames too.
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# tirko_pch_world(<world> FAMILIES <cmake/pch name...> DEPS <targets...> [HEADERS_OF <targets...>]):
# the target tirko_pch_<world> that compiles the families' headers with DEPS' flags. HEADERS_OF
# lends only the include folders of libraries whose macros would narrow the world (Qt's
# QT_<MODULE>_LIB: a unit of a Core-only library must fit too).
function(tirko_pch_world world)
  if(NOT TIRKO_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "FAMILIES;DEPS;HEADERS_OF" ${ARGN})
  set(target tirko_pch_${world})
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  foreach(lib IN LISTS ARG_HEADERS_OF)
    target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  list(TRANSFORM ARG_FAMILIES REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/cmake/pch/\\1.hpp")
  target_precompile_headers(${target} PRIVATE ${ARG_FAMILIES})
endfunction()

# tirko_use_pch(<target> <world>): the target's units start with the world's compiled header.
function(tirko_use_pch target world)
  if(TIRKO_PCH AND NOT world STREQUAL "none")
    target_precompile_headers(${target} REUSE_FROM tirko_pch_${world})
  endif()
endfunction()

# tirko_library(<folder> [PCH <world>|none] [DEPS ...]): static library tirko_<folder> from
# src/<folder>/*.cpp on the engine world's compiled header (PCH names another).
function(tirko_library folder)
  cmake_parse_arguments(ARG "" "PCH" "DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH engine)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(tirko_${folder} STATIC ${sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tirko_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tirko_${folder} PUBLIC ${ARG_DEPS})
  tirko_use_pch(tirko_${folder} ${ARG_PCH})
endfunction()

# Test suites are routed to CTest labels by the name prefix of the GoogleTest suite:
#   Keyring*  needs a D-Bus session with a Secret Service
#   Gateway*  needs root, a network namespace and the ocserv test bed
#   Ui*       offscreen Qt
#   Slow*     real-time waits
#   Netns*    needs root for a network namespace of its own (and a TUN link); skips elsewhere
# every other suite is labelled unit.
set(TIRKO_SPECIAL_LABELS keyring gateway ui slow netns)
set(TIRKO_PREFIX_keyring Keyring)
set(TIRKO_PREFIX_gateway Gateway)
set(TIRKO_PREFIX_ui Ui)
set(TIRKO_PREFIX_slow Slow)
set(TIRKO_PREFIX_netns Netns)

# tirko_qt_library(<folder> [PCH <world>|none] [DEPS ...]): an app-world library, with Qt's
# meta-object and resource compilers.
function(tirko_qt_library folder)
  tirko_library(${folder} PCH qt ${ARGN})
  set_target_properties(tirko_${folder} PROPERTIES AUTOMOC ON AUTORCC ON)
endfunction()

# tirko_tests(<folder> [QT] [KIT <kit target>] [DEPS ...]): test executable tirko_<folder>_tests from
# tests/<folder>/*_test.cpp. KIT picks the test kit it links (default: tirko_kit_gateway, the engine
# kit up to the gateway layer, without any engine; see tests/CMakeLists.txt); QT turns on the
# meta-object compiler for the tests' own QObjects.
function(tirko_tests folder)
  cmake_parse_arguments(ARG "QT" "KIT" "DEPS" ${ARGN})
  if(NOT ARG_KIT)
    set(ARG_KIT tirko_kit_gateway)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(exe tirko_${folder}_tests)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE tirko_${folder} ${ARG_KIT} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_QT)
    set_target_properties(${exe} PROPERTIES AUTOMOC ON AUTORCC ON)
    tirko_use_pch(${exe} qt_test)
  else()
    tirko_use_pch(${exe} engine_test)
  endif()
  set(unit_filter "-")
  foreach(label IN LISTS TIRKO_SPECIAL_LABELS)
    set(prefix ${TIRKO_PREFIX_${label}})
    string(APPEND unit_filter "${prefix}*:*/${prefix}*:")
    set(props LABELS ${label})
    if(label STREQUAL "gateway")
      # One bed per run. Some use the run's keyring too (a command run's secrets), which keyring tests
      # stop and lock: one lock for both.
      list(APPEND props FIXTURES_REQUIRED gateway_bed RESOURCE_LOCK bed_or_keyring)
    endif()
    if(label STREQUAL "ui")
      # Widgets render offscreen unless a test starts its own X display.
      list(APPEND props ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    if(label STREQUAL "keyring")
      # One keyring per run; some tests lock its collection or stop its daemon for a moment.
      list(APPEND props RESOURCE_LOCK bed_or_keyring)
    endif()
    gtest_discover_tests(${exe} TEST_FILTER "${prefix}*:*/${prefix}*" DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endforeach()
  string(REGEX REPLACE ":$" "" unit_filter "${unit_filter}")
  gtest_discover_tests(${exe} TEST_FILTER "${unit_filter}" DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
