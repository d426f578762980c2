# deskwave_library(NAME SOURCES ... PLATFORM ... DEPS ...): one static library
# per subsystem folder. PLATFORM names the operating-system services it uses
# (src/platform/<service>), DEPS the other libraries.
function(deskwave_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM;DEPS" ${ARGN})
  add_library(deskwave_${name} STATIC ${ARG_SOURCES})
  target_include_directories(deskwave_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  list(TRANSFORM ARG_PLATFORM PREPEND deskwave_platform_)
  target_link_libraries(deskwave_${name} PUBLIC ${ARG_PLATFORM} ${ARG_DEPS})
endfunction()

# deskwave_test(NAME SOURCES ... DEPS ...): one GoogleTest executable, registered with CTest.
function(deskwave_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} deskwave_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DESKWAVE_TEST=1")
endfunction()

# deskwave_program_version(TARGET): the version a program prints for --version,
# the project's own, as DESKWAVE_VERSION.
function(deskwave_program_version target)
  target_compile_definitions(${target} PRIVATE DESKWAVE_VERSION="${PROJECT_VERSION}")
endfunction()
