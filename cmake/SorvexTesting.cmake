# sorvex_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>] [THREADS])
#
# One GoogleTest executable registered with CTest. Tests marked THREADS carry the label
# "threads" and are the only ones built in a ThreadSanitizer configuration.
if(SORVEX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(sorvex_add_test name)
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT SORVEX_BUILD_TESTS)
    return()
  endif()
  if(SORVEX_THREAD_SANITIZER AND NOT T_THREADS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # CTest label: "threads" for THREADS tests, else the first of LABELS (one label per test).
  set(props TIMEOUT 300)
  if(T_THREADS)
    list(APPEND props LABELS threads)
  elseif(T_LABELS)
    list(GET T_LABELS 0 label)
    list(APPEND props LABELS ${label})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()
