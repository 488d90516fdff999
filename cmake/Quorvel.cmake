# Shared build helpers.

# The warnings every library, test and program of ours is compiled with; QUORVEL_WERROR (top-level
# CMakeLists.txt) makes them errors.
set(QUORVEL_WARNINGS -Wall -Wextra -Wpedantic)

# quorvel_library(NAME SOURCES... [LIBS ...]): a static library of one folder. Its headers are
# included by path from the repository root ("settings/XmlStorage.h").
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QUORVEL_WARNINGS})
endfunction()

# quorvel_test(NAME SOURCES... [LIBS ...] [TIMEOUT s] [WRAPPER program]): one Qt Test executable
# registered with CTest. Every test runs offscreen, in UTF-8, with a home and data folder of its
# own; WRAPPER, when given, runs inside that home and starts the test (a session bus, say).
function(quorvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;WRAPPER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QUORVEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QUORVEL_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_DATA_HOME
                   ${PROJECT_SOURCE_DIR}/scripts/isolated-home ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8")
endfunction()
