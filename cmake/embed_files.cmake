# cmake -DSOURCE_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_files.cmake
#
# Writes a C++ source holding every file below SOURCE_DIR as a table of vorlin::web::ui::
# EmbeddedFile (web/ui/embedded.hpp): its name (the path below SOURCE_DIR, "/" between folders),
# its content type by extension, its bytes and an entity tag (the first 128 bits of the bytes'
# SHA-256, quoted). Files and folders whose names start with "." are left out (editors' and
# systems' own). A name the page could not be asked for plainly, or an extension without a known
# content type, stops the build with a message.
cmake_minimum_required(VERSION 3.25)

set(_types
    html "text/html\\; charset=utf-8"
    js "text/javascript\\; charset=utf-8"
    mjs "text/javascript\\; charset=utf-8"
    css "text/css\\; charset=utf-8"
    json "application/json\\; charset=utf-8"
    webmanifest "application/manifest+json"
    txt "text/plain\\; charset=utf-8"
    svg "image/svg+xml"
    png "image/png"
    ico "image/x-icon"
    woff2 "font/woff2")

function(content_type_of name out)
    string(REGEX MATCH "[^.]+$" ext "${name}")
    string(TOLOWER "${ext}" ext)
    list(FIND _types "${ext}" at)
    if(at EQUAL -1 OR NOT name MATCHES "\\.")
        message(FATAL_ERROR "embed_files: ${name} has no known content type; known extensions: "
                            "html js mjs css json webmanifest txt svg png ico woff2")
    endif()
    math(EXPR at "${at} + 1")
    list(GET _types ${at} type)
    set(${out} "${type}" PARENT_SCOPE)
endfunction()

# 32 escaped bytes (CMake's expressions have no counted repetition).
string(REPEAT "\\\\x.." 32 _line)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS files)
    if(name MATCHES "(^|/)\\.")
        continue()
    endif()
    if(NOT name MATCHES "^[A-Za-z0-9_-][A-Za-z0-9._-]*(/[A-Za-z0-9_-][A-Za-z0-9._-]*)*$")
        message(FATAL_ERROR "embed_files: ${name}: names may hold only letters, digits, '.', '_' "
                            "and '-'")
    endif()
    content_type_of("${name}" type)
    file(SIZE "${SOURCE_DIR}/${name}" size)
    file(SHA256 "${SOURCE_DIR}/${name}" digest)
    string(SUBSTRING "${digest}" 0 32 tag)
    file(READ "${SOURCE_DIR}/${name}" hex HEX)
    # Every byte escaped ("\x3c"), 32 bytes to a line; adjacent literals join.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(REGEX REPLACE "(${_line})" "\\1\"\n    \"" escaped "${escaped}")
    string(APPEND arrays "// ${name}\nconstexpr char kFile${index}[] =\n    \"${escaped}\";\n")
    string(APPEND rows "    {\"${name}\", \"${type}\", {kFile${index}, ${size}}, \"\\\"${tag}\\\"\"},\n")
    math(EXPR index "${index} + 1")
endforeach()
if(NOT "index.html" IN_LIST files)
    message(FATAL_ERROR "embed_files: ${SOURCE_DIR} has no index.html, the page's start")
endif()

set(text "// Made from the page's files by cmake/embed_files.cmake at build time.
#include \"vorlin/web/ui/embedded.hpp\"

namespace vorlin::web::ui {
namespace {

${arrays}
constexpr EmbeddedFile kFiles[] = {
${rows}};

}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() {
    return kFiles;
}

}  // namespace vorlin::web::ui
")
# Written only when it changed, so that an unchanged page compiles nothing again.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
    if(old STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
