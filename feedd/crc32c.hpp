#pragma once
// CRC-32C (Castagnoli), the checksum of the journal's entries. Both forms take the
// register and return it: a caller starts from 0xffffffff and inverts the last result, so
// that a run of calls over A and then B gives the value of one call over A and B.
//
// Thread rule: none; both are pure functions.

#include <cstddef>
#include <cstdint>

namespace veltra_feedd {

// With the SSE 4.2 instruction where the processor has it: a long input runs as three
// streams at once, their registers joined with a carry-less multiply.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

// The same value a byte at a time from a table: the form used on a processor without
// SSE 4.2, and the reference the faster one is held to.
std::uint32_t crc32c_bytewise(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace veltra_feedd
