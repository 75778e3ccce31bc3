// The documents the server link sends: the status document of a
// registration and the kssp array of a batch of station messages. Both are
// JSON written by hand, byte by byte: integers in decimal, bytes as two
// lower-case hex digits, no escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "records/StationMessage.h"
#include "records/IKMSSMain.h"

namespace kss {

// Name of a station state, or null for a value without one (written as its
// number).
const char* stationStateName(uint32_t state);
// Name of a plug state ("key_ready" for 4 to 7), or null above 7.
const char* plugStateName(uint32_t state);

// 16 bytes in storage order as 8-4-4-4-12 lower-case hex digits.
void writeGuid(std::string& out, const uint8_t guid[16]);
// The status object of a registration (without the "ss_state=" field name).
void writeStatusDocument(std::string& out, const StationStatus& status);

// How many records from the front of the queue go into the next batch: at
// most 100; once 50 are in, the batch ends where the running total of
// posted messages reaches a multiple of 100 (not while a reset is in force,
// postedCount negative).
size_t batchSize(size_t queued, int32_t postedCount);
// "kssp=[" then the first `count` records of the queue joined by ",", then "]".
void writeMessageBatch(std::string& out, const std::deque<StationMessage>& queue, size_t count);

} // namespace kss
