# De-music: the alignment worker's cost for one fingerprint against a stem of up to 20 minutes.
add_executable(demusic_bench ${CMAKE_CURRENT_SOURCE_DIR}/demusic_bench.cpp)
target_link_libraries(demusic_bench PRIVATE sorvex_stems benchmark::benchmark)
