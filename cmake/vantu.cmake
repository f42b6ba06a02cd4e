# vantu_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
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
  # Sources share their heavy headers: compiled in batches of eight (libraries
  # and tests alike) they cost far less. Every file can join any batch, so
  # file-local helpers carry names unique to their file; -DVANTU_UNITY_BUILD=OFF
  # compiles each file alone, which shows that each one includes what it uses.
  add_library(vantu::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD ${VANTU_UNITY_BUILD}
                                            UNITY_BUILD_BATCH_SIZE ${VANTU_UNITY_BATCH_SIZE})

  if(VANTU_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_srcs)
      add_executable(${name}_tests ${test_srcs})
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ${VANTU_UNITY_BUILD}
                                                        UNITY_BUILD_BATCH_SIZE ${VANTU_UNITY_BATCH_SIZE})
      target_include_directories(${name}_tests PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
        GTest::gtest GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        VANTU_VEC_SO="${VANTU_VEC_SO}"
        VANTU_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VANTU_BINARY_DIR="${CMAKE_BINARY_DIR}")
      # Labelled with the library, so that ctest -L picks one library's tests.
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "VANTU_VEC_EXTENSION=${VANTU_VEC_SO}" LABELS ${name})
    endif()
  endif()
endfunction()

# vantu_fuzz_target(<target> <source> LIBS <libraries to instrument>...)
#
# A libFuzzer executable, built only with -DVANTU_FUZZ=ON and clang 16 or
# later (not part of the test suite). The listed libraries are compiled with
# the sanitizers and coverage instrumentation; the target links the last.
function(vantu_fuzz_target target source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VANTU_FUZZ)
    return()
  endif()
  # libstdc++ 12 hides std::expected from clang before 19, which announces an
  # older concepts level although 16 and later implement what it needs.
  set(expected_fix "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    set(expected_fix -D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles("
    #include <cstddef>
    #include <cstdint>
    extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
    VANTU_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT (VANTU_HAVE_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
          AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16))
    message(WARNING "VANTU_FUZZ needs clang 16 or later with -fsanitize=fuzzer; ${target} is not built")
    return()
  endif()
  set(fuzz_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
  foreach(lib ${ARG_LIBS})
    target_compile_options(${lib} PRIVATE ${fuzz_flags} -fsanitize=fuzzer-no-link)
    target_compile_options(${lib} PUBLIC ${expected_fix})
  endforeach()
  list(GET ARG_LIBS -1 main_lib)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${main_lib})
  target_compile_options(${target} PRIVATE ${fuzz_flags} -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=address,undefined,fuzzer)
endfunction()
