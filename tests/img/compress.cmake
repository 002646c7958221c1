# Tests of the tool runner, recipes, format detection and PNG chunk reader.
add_library(vorlin_img_fake_tools STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_tools.cpp)
target_link_libraries(vorlin_img_fake_tools PUBLIC vorlin_test_support vorlin_cfg)

vorlin_add_test(NAME img_exec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recipes_test.cpp
    LIBS vorlin_img_compress vorlin_img_fake_tools
    LABELS concurrency)
vorlin_add_test(NAME img_format_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp ${CMAKE_CURRENT_LIST_DIR}/png_chunk_test.cpp
    LIBS vorlin_img_compress vorlin_img_fake_tools)

# The real tools (tools/assemble): VORLIN_TOOLS_DIR, else build/tools of the source tree. The
# sample images use the thumbnail tests' encoders and the server's decoder.
add_library(vorlin_img_sample_images STATIC ${CMAKE_CURRENT_LIST_DIR}/sample_images.cpp)
target_link_libraries(vorlin_img_sample_images PUBLIC vorlin_img_thumbnail_fixtures PNG::PNG)
vorlin_add_test(NAME img_tools_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_tools_test.cpp
    LIBS vorlin_img_compress vorlin_img_fake_tools vorlin_img_sample_images)
