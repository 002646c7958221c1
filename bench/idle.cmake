# The event-channel client of bench/idle's latency figure.
add_executable(vorlin_bench_fanout ${CMAKE_CURRENT_LIST_DIR}/fanout.cpp)
