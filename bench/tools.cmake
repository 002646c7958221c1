# Helpers of bench/tools: the sample corpus writer, a bare posix_spawn loop as the peer, and
# the same loop through Execute, plus the per-recipe timing.
add_executable(vorlin_bench_corpus ${CMAKE_CURRENT_LIST_DIR}/make_corpus.cpp)
target_link_libraries(vorlin_bench_corpus PRIVATE vorlin_img_sample_images)

add_executable(vorlin_bench_spawn_peer ${CMAKE_CURRENT_LIST_DIR}/spawn_peer.c)
add_executable(vorlin_bench_tool_runner ${CMAKE_CURRENT_LIST_DIR}/tool_runner_bench.cpp)
target_link_libraries(vorlin_bench_tool_runner PRIVATE vorlin_img_compress)
