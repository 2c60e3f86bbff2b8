# sorvex-render: 60 s of 48 kHz stereo speech-like signal rendered offline through the built
# bundle, with Duvav Ezeve at 100 and with the default settings (wall and process CPU time).
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE sorvex_render_lib benchmark::benchmark)
add_dependencies(render_bench sorvex_voice)
