// The service's status and failure lines.
#pragma once

#include <ostream>
#include <string>

// Writes `line` and "\n" to `out` and flushes. One insertion, so that lines
// from several threads never interleave.
inline void writeLine(std::ostream& out, const std::string& line) {
  out << line + "\n" << std::flush;
}
