vorlin_add_test(NAME web_ws_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/hub_test.cpp
    LIBS vorlin_web
    LABELS concurrency)
