# The image endpoints: request decoding, the static file server and HTTP dates.
target_sources(vorlin_web PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/api.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_date.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/static_file.cpp
)
target_link_libraries(vorlin_web PUBLIC vorlin_task)
