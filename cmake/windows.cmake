# What the Windows build needs beyond the toolchain file: the Boost parts the server uses, all
# header-only here (Boost.JSON and Boost.URL compiled into the build from their src.hpp), the
# Windows libraries, and one target version.
# _POSIX_THREAD_SAFE_FUNCTIONS: MinGW-w64's localtime_r and gmtime_r.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# Only boost/ is in this folder: no header of the host system can leak into the build.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VORLIN_WIN_DEPS}/boost-include)
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

foreach(part json url)
    add_library(vorlin_boost_${part} STATIC ${PROJECT_SOURCE_DIR}/src/windows/boost_${part}.cpp)
    target_link_libraries(vorlin_boost_${part} PUBLIC Boost::headers)
    target_compile_options(vorlin_boost_${part} PRIVATE -w)
    add_library(Boost::${part} ALIAS vorlin_boost_${part})
endforeach()

# CLI11, header-only, from the host's libcli11-dev: through a folder of its own that holds nothing
# but CLI/, as for Boost.
set(_cli11_include ${CMAKE_BINARY_DIR}/cli11-include)
file(MAKE_DIRECTORY ${_cli11_include})
file(CREATE_LINK /usr/include/CLI ${_cli11_include}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_cli11_include})
