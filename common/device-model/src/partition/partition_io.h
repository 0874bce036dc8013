// Small helpers shared by the partition readers.
#pragma once

#include "../rawvolume/byte_fields.h"
#include "zk/ZKRawDevice.h"

#include <cstdint>
#include <optional>

namespace zk::partition_io {

// Exactly `count` bytes at `offset`, or nullopt (short or failed read).
std::optional<Data> readExact(ZKRawDevice& device, std::uint64_t offset, std::uint32_t count);

using bytes::be16;
using bytes::be32;
using bytes::le16;
using bytes::le32;
using bytes::le64;

} // namespace zk::partition_io
