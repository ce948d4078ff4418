#pragma once

#include <cstddef>
#include <string>

#include "platform/errors/Outcome.h"

namespace Tavro {

// Files that a user or another program names (a settings file, a configuration file, a CA bundle)
// may be anything: a FIFO would hold an open or a read for ever, a device like /dev/zero never
// ends. These open without blocking and take only a regular file.

// The whole file when it is a regular file of at most `maxBytes`. Otherwise a failure whose
// message says why: the system's text for a file that does not open or read (code SystemError,
// errno as sub-code), "not a regular file" or "larger than N bytes" (code ReadFailed).
Outcome<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// True when the path opens for reading and is not a regular file; false for a regular file and
// for a path that does not open (the reader of the file reports that itself).
bool opensAsNonRegularFile(const std::string& path);

}  // namespace Tavro
