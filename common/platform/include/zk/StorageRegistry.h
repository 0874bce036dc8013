// Facts about one storage device that the media predicates ask for
// (optical medium, emergency startup volume, disk image, interconnect ...).
// The device-list layer installs an implementation; until then the default
// answers no to everything. Each question concerns exactly the named device;
// the predicates of SystemUtilities.h ask for a partition and for its whole
// disk (through DeviceNames), never by name prefix.
#pragma once

#include "zk/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace zk {

class StorageRegistry {
public:
    virtual ~StorageRegistry() = default;

    // A CD, DVD or other optical medium.
    virtual bool isOpticalMedia(const std::string&) const { return false; }
    // The emergency startup volume (by its name, partition identifier or volume identifier).
    virtual bool isVBerth(const std::string&) const { return false; }
    // The medium type of a whole disk ("Solid State", "Rotational"); nullopt when unknown.
    virtual std::optional<std::string> mediumType(const std::string&) const { return std::nullopt; }
    // Questions answered from the device's ancestors (controllers, image drivers).
    virtual bool isMirroredIDiskImage(const std::string&) const { return false; }
    virtual bool isSparseBundleDiskImage(const std::string&) const { return false; }
    virtual bool isATAPI(const std::string&) const { return false; }
    virtual bool isVirtualInterface(const std::string&) const { return false; }
    virtual bool isHDIKVirtualInterface(const std::string&) const { return false; }
    // The protocol characteristics dictionary of the nearest ancestor that has one.
    virtual std::optional<Value> protocolCharacteristics(const std::string&) const { return std::nullopt; }

    // The registry of the process (the default one until install() is called).
    static std::shared_ptr<const StorageRegistry> current();
    // nullptr restores the default.
    static void install(std::shared_ptr<const StorageRegistry> registry);
};

} // namespace zk
