#pragma once

// Unpacks a tar stream of plain files into one folder, treating the stream as untrusted: only
// regular-file members whose name is a single path component are written; a member named with a
// folder, "." or ".." stops the unpacking. Other member kinds (folders, links, devices) are
// skipped. Several archives written one after another are read as one.

#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// Writes the files into the open folder `dirfd` (an existing file of the same name is replaced,
// never followed). Returns absent on success, else what was wrong; files written before the
// fault stay.
std::optional<std::string> unpackFlatTar(std::string_view archive, int dirfd);

}  // namespace tirko
