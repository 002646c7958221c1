# vorlin_bench_scan: GrepImages over the given folder, timed, for bench/scan.
add_executable(vorlin_bench_scan ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp)
target_link_libraries(vorlin_bench_scan PRIVATE vorlin_util)
