# What every program has: allocation functions that throw std::bad_alloc on
# failure whichever allocator is linked (src/app/program/operator_new.cc).
function(vexa_program program)
  target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/program/operator_new.cc)
endfunction()

# Links `program` with mimalloc when VEXA_MIMALLOC is on: as a shared library
# it replaces malloc and free for the whole process.
function(vexa_program_allocator program)
  if(VEXA_MIMALLOC)
    target_link_libraries(${program} PRIVATE mimalloc)
  endif()
endfunction()

# One library per source folder: every x.cc is library code, every x_test.cc a
# test of the folder's test binary, every x_bench.cc a micro-benchmark of its
# benchmark binary. New files are picked up without editing the build.
# DEPS are the rooms the library uses; TEST_DEPS the further rooms its tests
# and benchmarks need for their fixtures.
function(vexa_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  set(tests)
  set(benches)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    foreach(file IN LISTS found)
      if(file MATCHES "_test\\.cc$")
        list(APPEND tests ${file})
      elseif(file MATCHES "_bench\\.cc$")
        list(APPEND benches ${file})
      elseif(NOT file MATCHES "/main[^/]*\\.cc$")
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder of headers only, so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} vexa_testing GTest::gmock
      GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Listing the tests when CTest runs, not after linking: the build never
    # starts a test binary, so nothing a test reads can stop it.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
  if(benches)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} vexa_testing
      benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
