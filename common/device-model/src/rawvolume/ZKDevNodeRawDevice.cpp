/*
 * Adapts a ZKDevNode to the ZKRawDevice interface by forwarding each call to it. With a null node,
 * each method returns an empty name, false, 0 or nullptr instead. isWholeDisk derives the
 * whole-disk name from the node's BSD name and reports whether the two are equal.
 */
#include "zk/ZKRawDevice.h"

#include "zk/ZKDevNode.h"
#include "zk/ZKPartitionMap.h"

namespace zk {

ZKDevNodeRawDevice::ZKDevNodeRawDevice(std::shared_ptr<ZKDevNode> node) : mNode(std::move(node)) {}

std::string ZKDevNodeRawDevice::bsdName() const
{
    return mNode ? mNode->bsdName() : std::string();
}

bool ZKDevNodeRawDevice::isWholeDisk() const
{
    if (!mNode)
        return false;
    // A partition's name maps to a different whole-disk name, so it gives false, as does a name
    // that yields no whole-disk name.
    auto whole = ZKGetDeviceBSDNameFromAnyBSDName(mNode->bsdName());
    return whole && *whole == mNode->bsdName();
}

bool ZKDevNodeRawDevice::openWithFlags(std::int32_t flags)
{
    return mNode && mNode->openWithFlags(flags);
}

bool ZKDevNodeRawDevice::closeDevNode()
{
    return mNode && mNode->closeDevNode();
}

std::uint32_t ZKDevNodeRawDevice::getBlockSize()
{
    return mNode ? mNode->getBlockSize() : 0;
}

std::uint64_t ZKDevNodeRawDevice::getBlockCount()
{
    return mNode ? mNode->getBlockCount() : 0;
}

std::shared_ptr<Data> ZKDevNodeRawDevice::readFromOffset(std::int64_t offset, std::uint32_t count)
{
    return mNode ? mNode->readFromOffset(offset, count) : nullptr;
}

std::uint32_t ZKDevNodeRawDevice::writeToOffset(std::int64_t offset, const Data& data)
{
    return mNode ? mNode->writeToOffset(offset, data) : 0;
}

} // namespace zk
