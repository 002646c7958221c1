# Cross-builds for Windows with MinGW-w64 (the -posix flavour: std::thread and std::mutex need
# it) and runs what was built under Wine. VORLIN_WIN_ARCH: i686 (the default) or x86_64.
# Libraries come from the folder scripts/windows/deps fills (VORLIN_WIN_DEPS, else the same
# default the script uses), zlib from Debian's MinGW-w64 package.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT VORLIN_WIN_ARCH)
    if(DEFINED ENV{VORLIN_WIN_ARCH})
        set(VORLIN_WIN_ARCH $ENV{VORLIN_WIN_ARCH})
    else()
        set(VORLIN_WIN_ARCH i686)
    endif()
endif()
# try_compile projects read this file again: they must see the same target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORLIN_WIN_ARCH VORLIN_WIN_DEPS)
set(CMAKE_SYSTEM_PROCESSOR ${VORLIN_WIN_ARCH})
set(_triple ${VORLIN_WIN_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VORLIN_WIN_DEPS)
    if(DEFINED ENV{VORLIN_WIN_DEPS})
        set(VORLIN_WIN_DEPS $ENV{VORLIN_WIN_DEPS})
    elseif(DEFINED ENV{VORLIN_WIN_CACHE})
        set(VORLIN_WIN_DEPS $ENV{VORLIN_WIN_CACHE}/win-deps/${VORLIN_WIN_ARCH})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(VORLIN_WIN_DEPS $ENV{XDG_CACHE_HOME}/vorlin/win-deps/${VORLIN_WIN_ARCH})
    else()
        set(VORLIN_WIN_DEPS $ENV{HOME}/.cache/vorlin/win-deps/${VORLIN_WIN_ARCH})
    endif()
endif()

set(CMAKE_FIND_ROOT_PATH ${VORLIN_WIN_DEPS} /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only (zlib's package also has an import library): one .exe, no DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_LIBRARY /usr/${_triple}/lib/libz.a CACHE FILEPATH "zlib, static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ENV{PKG_CONFIG_LIBDIR} ${VORLIN_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests and test discovery run the executables through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine --arch ${VORLIN_WIN_ARCH})
