# vorlin_bench_formats: each output format's recipe on a corpus, with bytes, time and SSIM against
# the source, for bench/formats; also the AVIF settings sweep that chose avifenc's settings.
add_executable(vorlin_bench_formats ${CMAKE_CURRENT_LIST_DIR}/formats_bench.cpp)
target_link_libraries(vorlin_bench_formats PRIVATE vorlin_img_compress PNG::PNG)
