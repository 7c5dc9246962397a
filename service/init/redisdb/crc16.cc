/*
 * Maps a key to its cluster slot: KeySlot picks the part to hash, and Crc16 hashes it one byte at
 * a time with a table computed at compile time.
 */
#include "service/init/redisdb/crc16.h"

#include <array>

namespace fennick::redisdb {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    // The byte starts in the top half and its eight bits are shifted out: entry 1 begins as
    // 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021.
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

}  // namespace

std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // "{user1}.a" has its braces at 0 and 6, so "user1" is hashed; "{}.a" has nothing between them
    // and is hashed whole.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kClusterSlots;
}

}  // namespace fennick::redisdb
