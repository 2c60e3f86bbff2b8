# The editor's frames offscreen: a whole frame, the frame a knob-drag step draws and a frame tick
# while the host plays, at the default size and at twice the screen scale.
add_executable(editor_bench ${CMAKE_CURRENT_LIST_DIR}/editor_bench.cpp)
target_link_libraries(editor_bench PRIVATE sorvex_editor sorvex_vst3_hosting benchmark::benchmark)
