vorlin_add_test(NAME web_api_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/static_file_test.cpp
    LIBS vorlin_web)
vorlin_add_test(NAME web_images_blackbox_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/images_blackbox_test.cpp
    LIBS vorlin_util)
add_dependencies(web_images_blackbox_test vorlin-server)
