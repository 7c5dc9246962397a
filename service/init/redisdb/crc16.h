// Hash slots of a Redis cluster: CRC16 (XMODEM) of the key, or of its hash tag,
// modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace fennick::redisdb {

inline constexpr int kClusterSlots = 16384;

// CRC16 with polynomial 0x1021 and initial value 0 (the XMODEM variant).
std::uint16_t Crc16(std::string_view data);

// The slot of `key`. When the key holds a "{...}" hash tag with at least one
// byte between the first "{" and the next "}", only that part is hashed, so
// keys sharing a tag share a slot; otherwise the whole key is hashed.
int KeySlot(std::string_view key);

}  // namespace fennick::redisdb
