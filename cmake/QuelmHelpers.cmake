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
  # One report ends a native test run; a run that collects every report
  # (the binding's Python suite) asks to go on instead.
  if(QUELM_SANITIZE_RECOVER)
    add_compile_options(-fno-omit-frame-pointer -fsanitize-recover=all)
  else()
    add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  endif()
endfunction()

# quelm_include_root(<name> <out_var>): a folder that holds one link,
# <name> -> src/<name>, and nothing else. A library includes its own headers
# and those of the libraries it links as "<folder>/<header>.hpp" through
# these roots; a header of a library it does not link is not found, so an
# include across layers that the architecture forbids fails to build.
function(quelm_include_root name out_var)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# quelm_add_library(<name> SOURCES ... DEPS ...): static library quelm_<name>
# with alias quelm::<name>; headers are included as "<name>/<header>.hpp".
function(quelm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target quelm_${name})
  quelm_include_root(${name} root)
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_include_directories(${target} PUBLIC ${root})
    # Hidden symbols: calls between the libraries inside the extension
    # module bind directly instead of through the PLT.
    target_compile_options(${target} PRIVATE -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_include_directories(${target} INTERFACE ${root})
  endif()
  add_library(quelm::${name} ALIAS ${target})
endfunction()

# quelm_add_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest
# binary, each test case registered with CTest under the labels given
# (`threads` marks the suites that run threads, which make test-tsan runs).
function(quelm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
