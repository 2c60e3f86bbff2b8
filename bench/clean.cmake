# Duvav Ezeve: the worker against real time with the shipped-size model, and the audio
# thread's cost per sample.
add_executable(clean_bench ${CMAKE_CURRENT_SOURCE_DIR}/clean_bench.cpp)
target_link_libraries(clean_bench PRIVATE sorvex_clean benchmark::benchmark)
target_compile_definitions(clean_bench PRIVATE
  SORVEX_SHIPPED_MODEL="${PROJECT_SOURCE_DIR}/plugin/resources/SieveNet3_onnx.tar.gz")
