# The event channel: WebSocket handshake, frames, clients and broadcast.
find_package(OpenSSL REQUIRED COMPONENTS Crypto GLOBAL)
find_package(Boost 1.81 REQUIRED COMPONENTS url GLOBAL)
target_sources(vorlin_web PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handshake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hub.cpp
)
target_link_libraries(vorlin_web PUBLIC OpenSSL::Crypto Boost::url)
