#pragma once
// Format detection of an image file by its first four bytes, never by its name: the one sniffer
// (protocol::SniffImageFormat) given what the file starts with. Stateless; safe on any number of
// threads.

#include <string>

#include "vorlin/protocol/image_format.hpp"

namespace vorlin::img {

using protocol::ImageFormat;

// The format of the file at `path`; None for unrecognised content, a file shorter than four bytes
// or one that cannot be read. Never fails: a file that cannot be opened or is not a regular file
// (util::OpenRegularFile) gives None and one warning line "!!!DetectFileFormat <error>"; a short
// or failed read gives None silently.
ImageFormat DetectFileFormat(const std::string& path);
// The same for a file already open for reading (`fd`); a short or failed read gives None.
ImageFormat DetectOpenFileFormat(int fd);

}  // namespace vorlin::img
