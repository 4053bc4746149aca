# qz_library(NAME DIR DEPS...): a static library from every .cpp below src/DIR; headers are included as
# "DIR/...". The layering is enforced here: a library's include root holds a link to its own area only, and
# it sees other areas only through the libraries it links (lower ones), so including a higher area's header
# fails to compile.
function(qz_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARGN})
  # A batch compiles again the templates and inline functions of the headers it shares with the others:
  # batches of 64 compile the libraries an eighth cheaper than 32, and the test programs a tenth; 128 the
  # daemon's and the adapters' a fifth cheaper again than 64 (peaks: CMakeLists.txt, by the memory pool).
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 128)
endfunction()

# A test program's paths (tests/test_paths.hpp) are compiled into one generated source of its own, never
# into the flags of its other sources: those then compile alike in every checkout and share compiler caches.
function(qz_test_paths_source name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/test_paths/${name}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/tests/test_paths.cpp ${src} COPYONLY)
  target_sources(${name} PRIVATE ${src})
  set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_options(${name} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/test_paths.hpp")
endfunction()

# qz_test_paths(NAME QZ_X="VALUE"...): paths NAME's tests read as QZ_X (generator expressions allowed).
function(qz_test_paths name)
  list(TRANSFORM ARGN REPLACE "^QZ_" "QZ_PATH_" OUTPUT_VARIABLE defs)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/test_paths/${name}.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               ${defs})
endfunction()

# qz_test(NAME DIR LIBS...): one GoogleTest program from every .cpp below tests/DIR.
function(qz_test name dir)
  # The libraries to link, then optionally PROPERTIES and ctest properties for every test of the program.
  cmake_parse_arguments(PARSE_ARGV 2 QZ_TEST "" "" "PROPERTIES")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Case tables leave members with defaults out on purpose.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  # Tests compile at -Og, far cheaper than -O2 (and -O1): their time goes to processes and I/O, not to code
  # speed.
  target_compile_options(${name} PRIVATE -Og)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 128)  # as the libraries' (see there)
  target_link_libraries(${name} PRIVATE ${QZ_TEST_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  qz_test_paths_source(${name})
  qz_test_paths(${name} QZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  # The program's own properties, then the sanitizer's settings (a global of another name: the parse above
  # sets QZ_TEST_PROPERTIES, empty when none are given).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${QZ_TEST_PROPERTIES}
                       ${QZ_SANITIZER_TEST_PROPERTIES})
endfunction()

# qz_test_runs(TEST PROGRAMS...): TEST starts PROGRAMS when it runs, so they are built before it is linked.
# Not add_dependencies: that would hold back compiling TEST's sources until the programs (the daemon
# executable, and so the whole daemon library) are linked, the longest path of a build on few cores.
function(qz_test_runs test)
  foreach(program ${ARGN})
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
