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

# sorvex_add_seam_bundle(<target> <bundle folder> <sources...>)
#
# A second plug-in module for tests only: the shipped module's code with the given sources
# linked in (a seam that changes one thing at load time), in <bundle folder>/Contents/
# x86_64-linux, its resources the shipped bundle's through a link. Nothing without
# SORVEX_BUILD_TESTS.
function(sorvex_add_seam_bundle target dir)
  if(NOT SORVEX_BUILD_TESTS)
    return()
  endif()
  add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/plugin/plugin_entry.cpp ${ARGN}
    $<TARGET_OBJECTS:sorvex_vst3_entry>)
  target_link_libraries(${target} PRIVATE sorvex_plugin sorvex_editor)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${SORVEX_BUNDLE_NAME}" PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${dir}/Contents/x86_64-linux"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${SORVEX_VST3_EXPORTS_MAP})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${SORVEX_VST3_EXPORTS_MAP}"
    "LINKER:-z,nodelete")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink "${SORVEX_BUNDLE_DIR}/Contents/Resources"
            "${dir}/Contents/Resources")
  add_dependencies(${target} sorvex_voice)
endfunction()
