// The one function of the shared library nivo_checksum.
#pragma once

#include <string>

// The CRC-16 of text, computed by the nivo library linked into this one.
unsigned consumerChecksum(const std::string& text);
