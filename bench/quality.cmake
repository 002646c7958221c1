# vorlin_bench_quality: the fixed recipes against the quality search at their own distance, for
# bench/quality.
add_executable(vorlin_bench_quality ${CMAKE_CURRENT_LIST_DIR}/quality_bench.cpp)
target_link_libraries(vorlin_bench_quality PRIVATE vorlin_img_compress)
