# vorlin-chaos: the long kill test for bench/chaos (its source is shared with the suite's short
# run in tests/chaos).
if(TARGET vorlin_task AND TARGET vorlin_img_thumbnail)
    add_executable(vorlin-chaos
        ${PROJECT_SOURCE_DIR}/tests/chaos/chaos.cpp
        ${PROJECT_SOURCE_DIR}/tests/chaos/chaos_main.cpp
        ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
        ${PROJECT_SOURCE_DIR}/tests/img/sample_images.cpp
        ${PROJECT_SOURCE_DIR}/tests/img/image_fixtures.cpp)
    target_include_directories(vorlin-chaos PRIVATE ${PROJECT_SOURCE_DIR}/tests
                                                    ${PROJECT_SOURCE_DIR}/tests/img)
    target_link_libraries(vorlin-chaos PRIVATE vorlin_task Boost::json PNG::PNG JPEG::JPEG GIF::GIF
                                               Threads::Threads)
endif()
