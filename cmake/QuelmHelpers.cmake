# Small helpers shared by the library and test CMake files.
include_guard(GLOBAL)

# Sanitizers apply to every target so that libraries, tests and the
# extension agree on instrumentation.
function(quelm_apply_sanitizers list)
  if(list STREQUAL "")
    return()
  endif()
  string(REPLACE "," ";" names "${list}")
  foreach(name IN LISTS names)
    add_compile_options(-fsanitize=${name})
    add_link_options(-fsanitize=${name})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
endfunction()

# quelm_add_library(<name> SOURCES ... DEPS ...): static library quelm_<name>
# with alias quelm::<name>; headers are included as "<folder>/<header>.hpp".
function(quelm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target quelm_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
  add_library(quelm::${name} ALIAS ${target})
endfunction()

# quelm_add_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, each
# test case registered with CTest.
function(quelm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()
