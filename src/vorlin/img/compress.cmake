# Tool runner, compression recipes, format detection and PNG chunk reader.
add_library(vorlin_img_compress STATIC
    ${CMAKE_CURRENT_LIST_DIR}/exec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_chunk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recipes.cpp
)
target_link_libraries(vorlin_img_compress PUBLIC vorlin_util vorlin_cfg ZLIB::ZLIB)
