# The shell's block-road units: settings snapshot and linked rules, host timeline, host-call
# trace, the analysis assistant's capture. Included by plugin/CMakeLists.txt.
add_library(sorvex_shell_units STATIC
  ${CMAKE_CURRENT_LIST_DIR}/param_mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_timeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis_capture.cpp)
target_link_libraries(sorvex_shell_units PUBLIC sorvex_params)

sorvex_add_test(param_mirror_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/param_mirror_test.cpp
  LIBS sorvex_shell_units sorvex_alloc_counter
  THREADS)
sorvex_add_test(host_timeline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/host_timeline_test.cpp
  LIBS sorvex_shell_units)
sorvex_add_test(host_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/host_trace_test.cpp
  LIBS sorvex_shell_units sorvex_alloc_counter
  THREADS)
sorvex_add_test(analysis_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/analysis_capture_test.cpp
  LIBS sorvex_shell_units)
