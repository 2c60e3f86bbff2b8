# The processing chain: audio-thread cost per second of stereo audio at 48 kHz with every
# stage switched on.
add_executable(chain_bench ${CMAKE_CURRENT_SOURCE_DIR}/chain_bench.cpp)
target_link_libraries(chain_bench PRIVATE sorvex_chain benchmark::benchmark)
