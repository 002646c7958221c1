# vorlin_bench_compress: the task manager driven in process, for bench/compress (a corpus writer,
# a timed compression of a folder) and bench/include (a timed registration of a large tree).
if(TARGET vorlin_task AND TARGET vorlin_img_thumbnail)
    add_executable(vorlin_bench_compress ${CMAKE_CURRENT_LIST_DIR}/compress_bench.cpp)
    target_link_libraries(vorlin_bench_compress PRIVATE vorlin_task vorlin_img_sample_images)
endif()
