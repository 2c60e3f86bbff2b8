# Resident memory of one and of eight plug-in instances loaded from the built bundle.
add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
target_link_libraries(memory_bench PRIVATE sorvex_vst3_hosting benchmark::benchmark)
target_compile_definitions(memory_bench PRIVATE SORVEX_BENCH_BUNDLE="${SORVEX_BUNDLE_DIR}")
add_dependencies(memory_bench sorvex_voice)
