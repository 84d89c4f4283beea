/*
 * Feeds a string's bytes and length to the nivo CRC-16.
 */
#include "checksum.h"

#include <nivo-cryptoutils.h>

unsigned consumerChecksum(const std::string& text) {
  return veltrano::nivo::CrcUtils::checksum(text.data(), static_cast<unsigned>(text.size()));
}
