# Tests of the thumbnail code: decoders, resampler, PNG writer, thread pool, damaged files.
if(TARGET vorlin_img_thumbnail)
    add_library(vorlin_img_thumbnail_fixtures STATIC
        ${CMAKE_CURRENT_LIST_DIR}/image_fixtures.cpp
        ${CMAKE_CURRENT_LIST_DIR}/png_reader.cpp)
    target_link_libraries(vorlin_img_thumbnail_fixtures
        PUBLIC vorlin_img_thumbnail PNG::PNG JPEG::JPEG GIF::GIF ZLIB::ZLIB)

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
