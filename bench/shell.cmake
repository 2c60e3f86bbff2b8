# The plug-in shell: cost of one host block through the built bundle (framework conversion,
# snapshot and linked rules, timeline, trace points and the chain).
add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
target_link_libraries(shell_bench PRIVATE sorvex_vst3_hosting benchmark::benchmark)
target_compile_definitions(shell_bench PRIVATE SORVEX_BENCH_BUNDLE="${SORVEX_BUNDLE_DIR}")
add_dependencies(shell_bench sorvex_voice)
