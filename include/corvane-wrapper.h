// The logger's C entry point, used by the service to set the log severity.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets the maximum log severity from a level name, by its first character
// alone, case-sensitively: 'f' fatal, 'e' error, 'w' warning, 'i' info,
// 'd' debug, 'v' or 't' verbose. Anything else, an empty text and nullptr
// give severity 0, which silences the log. Creates the logger on first use.
void Logger_Init(const char* level);

#ifdef __cplusplus
}
#endif
