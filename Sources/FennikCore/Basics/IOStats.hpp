#pragma once
// The process-wide count of bytes read from captures. It only grows; the
// application's meter turns it into a read rate.

#include <cstdint>

namespace fennik::IOStats {

// Bytes read so far.
int64_t bytesRead();

// Adds `bytes` read from a capture (a frame's byte count per frame read);
// nothing for a count of 0 or less.
void add(int64_t bytes);

} // namespace fennik::IOStats
