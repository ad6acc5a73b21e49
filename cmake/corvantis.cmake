# Helpers that keep each package's CMakeLists.txt to its sources and dependencies, and the version the
# packages carry.

# The Debian package and the Windows setup program carry the agent's version, as the agent's version
# header states it.
file(STRINGS "${PROJECT_SOURCE_DIR}/src/tessary/versions/versions.h" versionLine
     REGEX "^inline constexpr std::string_view Version = \"[0-9]+\\.[0-9]+\\.[0-9]+\";$")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" CORVANTIS_AGENT_VERSION "${versionLine}")
if(NOT CORVANTIS_AGENT_VERSION)
  message(FATAL_ERROR "no agent version found in src/tessary/versions/versions.h")
endif()

# corvantis_library(<pkg> SOURCES ... DEPS ...): the library target corvantis_<pkg>. Headers are included
# as "common/<pkg>/x.h" or "tessary/<pkg>/x.h" from the src/ root.
function(corvantis_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(corvantis_${pkg} STATIC ${ARG_SOURCES})
    target_include_directories(corvantis_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(corvantis_${pkg} PUBLIC ${ARG_DEPS})
  else()
    add_library(corvantis_${pkg} INTERFACE)
    target_include_directories(corvantis_${pkg} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(corvantis_${pkg} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# corvantis_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, its cases registered with CTest.
function(corvantis_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvantis_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Listing the cases under Wine may wait for the Wine server to come up.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# corvantis_fuzz(<name> SOURCES ... DEPS ...): one libFuzzer target, built only with CORVANTIS_FUZZ (every
# library is then instrumented for coverage). By convention its source is fuzz/<name>.cpp in the package
# and its committed seeds lie in fuzz/seeds/<name>/; scripts/fuzz builds and runs every such target.
function(corvantis_fuzz name)
  if(NOT CORVANTIS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# corvantis_with_test_servers(<test>): links the suite's HTTP test servers into the test program and
# defines CORVANTIS_TEST_SERVERS for its sources where the build runs them (tests/CMakeLists.txt: not yet
# on Windows); the program's cases that need a server are compiled only then.
function(corvantis_with_test_servers name)
  if(CORVANTIS_TEST_SERVERS)
    target_link_libraries(${name} PRIVATE corvantis_testsupport_http)
    target_compile_definitions(${name} PRIVATE CORVANTIS_TEST_SERVERS)
  endif()
endfunction()
