# tirko_library(<folder> [DEPS ...]): static library tirko_<folder> from src/<folder>/*.cpp.
function(tirko_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(tirko_${folder} STATIC ${sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tirko_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tirko_${folder} PUBLIC ${ARG_DEPS})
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

# tirko_qt_library(<folder> [DEPS ...]): an app-world library, with Qt's meta-object and resource compilers.
function(tirko_qt_library folder)
  tirko_library(${folder} ${ARGN})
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
  endif()
  set(unit_filter "-")
  foreach(label IN LISTS TIRKO_SPECIAL_LABELS)
    set(prefix ${TIRKO_PREFIX_${label}})
    string(APPEND unit_filter "${prefix}*:*/${prefix}*:")
    set(props LABELS ${label})
    if(label STREQUAL "gateway")
      list(APPEND props FIXTURES_REQUIRED gateway_bed RESOURCE_LOCK gateway_bed)
    endif()
    if(label STREQUAL "ui")
      # Widgets render offscreen unless a test starts its own X display.
      list(APPEND props ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    if(label STREQUAL "keyring")
      # One keyring per run; some tests lock its collection for a moment.
      list(APPEND props RESOURCE_LOCK secret_service)
    endif()
    gtest_discover_tests(${exe} TEST_FILTER "${prefix}*:*/${prefix}*" DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endforeach()
  string(REGEX REPLACE ":$" "" unit_filter "${unit_filter}")
  gtest_discover_tests(${exe} TEST_FILTER "${unit_filter}" DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
