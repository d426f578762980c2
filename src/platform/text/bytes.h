#pragma once

#include <cstdint>
#include <vector>

namespace deskwave {

// Binary data: keys, digests, images, encoded payloads.
using Bytes = std::vector<std::uint8_t>;

}  // namespace deskwave
