// Prints the checksum of "123456789", computed by the shared library
// nivo_checksum, and emits one log record, through the installed nivo library.
// "ini.h" is nivo's INI header, found in the package's own include folder.
#include <iomanip>
#include <iostream>
#include <string>

#include <corvane-log.h>
#include <corvane-wrapper.h>

#include "checksum.h"
#include "ini.h"

int main() {
  std::string text = " 123456789\n";
  ini::trim(text);
  std::cout << "checksum 0x" << std::hex << std::uppercase << std::setw(4) << std::setfill('0')
            << consumerChecksum(text) << std::endl;

  Logger_Init("info");
  NIVO_LOG(plog::info) << "consumer runs";
  return 0;
}
