# libsieve: sieve_process_frame per 10 ms frame with the shipped-size model on one thread, the
# library's own per-frame DSP, and the allocations of both per frame (none expected).
add_executable(sieve_bench ${CMAKE_CURRENT_SOURCE_DIR}/sieve_bench.cpp)
target_link_libraries(sieve_bench PRIVATE sieve benchmark::benchmark)
target_compile_definitions(sieve_bench PRIVATE
  SORVEX_SHIPPED_MODEL="${PROJECT_SOURCE_DIR}/plugin/resources/SieveNet3_onnx.tar.gz")
# Accuracy of the half-precision weights against single precision (not a timing benchmark).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_executable(sieve_precision ${CMAKE_CURRENT_SOURCE_DIR}/sieve_precision.cpp)
target_link_libraries(sieve_precision PRIVATE sieve PkgConfig::BENCH_SNDFILE)
