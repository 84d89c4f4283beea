// Prints the checksum of "123456789" and emits one log record, both through
// the installed nivo library.
#include <iomanip>
#include <iostream>

#include <corvane-log.h>
#include <corvane-wrapper.h>
#include <nivo-cryptoutils.h>

int main() {
  const char text[] = "123456789";
  const unsigned crc = veltrano::nivo::CrcUtils::checksum(text, sizeof text - 1);
  std::cout << "checksum 0x" << std::hex << std::uppercase << std::setw(4) << std::setfill('0')
            << crc << std::endl;

  Logger_Init("info");
  NIVO_LOG(plog::info) << "consumer runs";
  return 0;
}
