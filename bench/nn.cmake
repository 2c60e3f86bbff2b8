# Per-frame time of the three networks of the shipped model on the inference engine.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NN_BENCH_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
add_executable(nn_bench ${CMAKE_CURRENT_SOURCE_DIR}/nn_bench.cpp)
target_link_libraries(nn_bench PRIVATE sorvex_nn sorvex_alloc_counter benchmark::benchmark PkgConfig::NN_BENCH_ARCHIVE)
target_compile_definitions(nn_bench PRIVATE
  SORVEX_NN_BENCH_MODEL="${CMAKE_SOURCE_DIR}/plugin/resources/SieveNet3_onnx.tar.gz")
