/*
 * Lets C callers set the logging threshold: Logger_Init maps a level name to a plog severity and
 * hands it to setLogSeverity.
 */
#include "corvane-wrapper.h"

#include <plog/Severity.h>

#include "corvane-log.h"

namespace {

// Only the first letter counts, so "warn" and "w" both give warning; null or unknown names give
// plog::none.
int severityFromLevelName(const char* level) {
  if (level == nullptr) return plog::none;
  switch (level[0]) {
    case 'f':
      return plog::fatal;
    case 'e':
      return plog::error;
    case 'w':
      return plog::warning;
    case 'i':
      return plog::info;
    case 'd':
      return plog::debug;
    case 'v':
    case 't':
      return plog::verbose;
    default:
      return plog::none;
  }
}

}  // namespace

extern "C" void Logger_Init(const char* level) {
  veltrano::nivo::setLogSeverity(severityFromLevelName(level));
}
