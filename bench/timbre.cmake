# The timbre stage: audio-thread cost per second of stereo audio at 48 kHz.
add_executable(timbre_bench ${CMAKE_CURRENT_SOURCE_DIR}/timbre_bench.cpp)
target_link_libraries(timbre_bench PRIVATE sorvex_stages benchmark::benchmark)
