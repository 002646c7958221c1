# vorlin-thumb: the thumbnail code behind a small command line, for bench/thumbs.
if(TARGET vorlin_img_thumbnail)
    add_executable(vorlin-thumb ${CMAKE_CURRENT_LIST_DIR}/thumbs_cli.cpp)
    target_link_libraries(vorlin-thumb PRIVATE vorlin_img_thumbnail)
endif()
