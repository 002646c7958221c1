# Thumbnails: decoders, the fixed-point resampler, the PNG writer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
add_library(vorlin_img_thumbnail STATIC
    ${CMAKE_CURRENT_LIST_DIR}/raster.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_png.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_jpeg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_gif.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resample.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_encode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thumbnail.cpp
)
target_link_libraries(vorlin_img_thumbnail
    PUBLIC vorlin_util
    PRIVATE PNG::PNG JPEG::JPEG GIF::GIF ZLIB::ZLIB PkgConfig::LIBDEFLATE Threads::Threads)
# The kernel weights must round exactly as written: no fused multiply-add contraction. The
# filter loops are worth full optimisation whatever the build type.
target_compile_options(vorlin_img_thumbnail PRIVATE -ffp-contract=off
    $<$<NOT:$<CONFIG:Debug>>:-O3>)
