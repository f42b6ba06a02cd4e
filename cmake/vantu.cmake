# vantu_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# One static library per folder: sources are every .cpp under src/, public
# headers live under include/vantu/<name>/, and tests/*.cpp (if any) become
# one GoogleTest executable <name>_tests registered with CTest.
function(vantu_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  add_library(vantu::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(VANTU_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_srcs)
      add_executable(${name}_tests ${test_srcs})
      target_include_directories(${name}_tests PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        VANTU_VEC_SO="${VANTU_VEC_SO}"
        VANTU_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VANTU_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "VANTU_VEC_EXTENSION=${VANTU_VEC_SO}")
    endif()
  endif()
endfunction()
