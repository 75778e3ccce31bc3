// Inside the Linux layer: the port a TCP station's file holds, for the
// device that connects to it and for discovery, which lists a regular file
// in the station directory only when it names a port.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// 0 with `port` set (decimal digits, perhaps a line end, 1-65535);
// ERROR_INVALID_DATA for any other content; else why the file could not be
// read.
uint32_t readStationPortFile(const std::string& path, uint16_t& port);

} // namespace platform
