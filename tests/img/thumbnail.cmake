# Tests of the thumbnail code: decoders, resampler, PNG writer, thread pool, damaged files.
if(TARGET vorlin_img_thumbnail)
    add_library(vorlin_img_thumbnail_fixtures STATIC
        ${CMAKE_CURRENT_LIST_DIR}/image_fixtures.cpp
        ${CMAKE_CURRENT_LIST_DIR}/png_reader.cpp)
    target_link_libraries(vorlin_img_thumbnail_fixtures
        PUBLIC vorlin_img_thumbnail PNG::PNG JPEG::JPEG GIF::GIF ZLIB::ZLIB)
    target_include_directories(vorlin_img_thumbnail_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})

    vorlin_add_test(NAME img_thumbnail_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/resample_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/png_encode_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/thumbnail_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/robustness_test.cpp
        LIBS vorlin_img_thumbnail_fixtures)
    vorlin_add_test(NAME img_thread_pool_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_pool_test.cpp
        LIBS vorlin_img_thumbnail
        LABELS concurrency)
endif()

# libFuzzer target for the decoding path. It needs clang (libFuzzer is clang's), so it is built
# with its own command from the library's sources; skipped where clang is missing and in
# ThreadSanitizer builds. ctest runs it briefly on a generated seed corpus.
find_program(VORLIN_CLANGXX NAMES clang++ clang++-14)
if(TARGET vorlin_img_thumbnail AND VORLIN_CLANGXX AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
    add_executable(thumbnail_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz/write_seeds.cpp)
    target_link_libraries(thumbnail_fuzz_seeds PRIVATE vorlin_img_thumbnail_fixtures)

    get_target_property(_thumb_sources vorlin_img_thumbnail SOURCES)
    set(_fuzz_bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/thumbnail_fuzz)
    add_custom_command(OUTPUT ${_fuzz_bin}
        COMMAND ${VORLIN_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
                -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                -I${PROJECT_SOURCE_DIR}/src
                ${CMAKE_CURRENT_LIST_DIR}/fuzz/thumbnail_fuzz.cpp ${_thumb_sources}
                -lpng -ljpeg -lgif -ldeflate -lz -pthread -o ${_fuzz_bin}
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/thumbnail_fuzz.cpp ${_thumb_sources}
        COMMENT "Building the thumbnail fuzzer with clang"
        VERBATIM)
    add_custom_target(thumbnail_fuzz ALL DEPENDS ${_fuzz_bin})

    set(_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/thumbnail_fuzz)
    add_test(NAME img_thumbnail_fuzz_seeds
        COMMAND thumbnail_fuzz_seeds ${_fuzz_dir}/seeds)
    set_tests_properties(img_thumbnail_fuzz_seeds PROPERTIES FIXTURES_SETUP thumbnail_seeds)
    add_test(NAME img_thumbnail_fuzz
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                ${_fuzz_bin} -runs=30000 -max_total_time=25 -rss_limit_mb=2048 -timeout=10
                -seed=1 ${_fuzz_dir}/seeds)
    set_tests_properties(img_thumbnail_fuzz PROPERTIES FIXTURES_REQUIRED thumbnail_seeds
        LABELS fuzz TIMEOUT 120)
endif()
