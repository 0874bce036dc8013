// The media predicates of the system utilities over the registry snapshot.
// Each question concerns exactly the named device; the system utilities ask
// for a partition and for its whole disk.
#include "zk/StorageRegistry.h"
#include "zk/ZKIOKit.h"
#include "zk/volume_uuid.h"

#include "zk/DeviceNames.h"

namespace zk {
namespace {

// The fixed identifiers of the emergency startup volume: its partition's
// identifier and the volume identifier in text form.
constexpr const char* kVBerthPartitionUUID = "370AA34F-F417-F04B-9270-0B4D8E9F3CC4";
constexpr const char* kVBerthVolumeUUIDText = "AEDACC1F-B070-3B30-9BA0-FB1049B2C876";

class IOKitStorageRegistry : public StorageRegistry {
public:
    bool isOpticalMedia(const std::string& name) const override {
        auto e = entry(name);
        return e && (e->conformsTo("IODVDMedia") || e->conformsTo("IOCDMedia"));
    }

    bool isVBerth(const std::string& name) const override {
        auto reg = ZKIORegistry::current();
        auto e = reg->entryForBSDName(name);
        if (e) {
            if (e->name.compare(0, 6, "vBerth") == 0 && e->name.size() >= 6)
                return true;
            if (e->properties["UUID"].toString() == kVBerthPartitionUUID)
                return true;
            if (reg->description(name)["DAVolumeUUID"].toString() == kVBerthVolumeUUIDText)
                return true;
        }
        // The identifier the device server writes on the emergency volume, read raw.
        if (!DeviceNames::exists(name))
            return false;
        VolumeUUID id;
        if (GetVolumeUUID(DeviceNames::rawPath(name), &id, false) != kVolumeUUIDSuccess)
            return false;
        return ZVCompareVolumeUUIDs(id, kVBerthVolumeUUID);
    }

    std::optional<std::string> mediumType(const std::string& name) const override {
        Value chars = ZKIOKitSearchEntireRegistryForServiceProperty("Device Characteristics", entry(name),
                                                                   Value::Type::Dictionary);
        if (!chars["Medium Type"].isString())
            return std::nullopt;
        return chars["Medium Type"].toString();
    }

    bool isMirroredIDiskImage(const std::string& name) const override {
        return ancestor(name, [](const Value& p) { return p["isMirroredIDiskImage"].toBool(); });
    }
    bool isSparseBundleDiskImage(const std::string& name) const override {
        return ancestor(name, [](const Value& p) {
            if (!p["image-path"].isData())
                return false;
            const auto& d = p["image-path"].data();
            std::string s(d.begin(), d.end());
            s = s.substr(0, s.find('\0'));
            const std::string tail = "sparsebundle";
            return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
        });
    }
    bool isATAPI(const std::string& name) const override {
        return ancestor(name, [](const Value& p) {
            return p["Physical Interconnect"].toString() == "ATAPI" || (p["ATAPI"].isBool() && p["ATAPI"].toBool());
        });
    }
    bool isVirtualInterface(const std::string& name) const override {
        return ancestor(name, [](const Value& p) { return p["Physical Interconnect"].toString() == "Virtual Interface"; });
    }
    bool isHDIKVirtualInterface(const std::string& name) const override {
        return ancestor(name, [](const Value& p) { return p.contains("hdik-unique-identifier"); });
    }
    std::optional<Value> protocolCharacteristics(const std::string& name) const override {
        Value found;
        ancestor(name, [&](const Value& p) {
            if (!p["Protocol Characteristics"].isDictionary())
                return false;
            found = p["Protocol Characteristics"];
            return true;
        });
        if (found.isNull())
            return std::nullopt;
        return found;
    }

private:
    static ZKIOObject entry(const std::string& name) { return ZKIORegistry::current()->entryForBSDName(name); }

    // The entry's ancestors from its parent up to the root.
    template <class Test>
    static bool ancestor(const std::string& name, const Test& test) {
        auto e = entry(name);
        if (!e)
            return false;
        ZKIOObject p = e->parent.lock();
        for (int depth = 0; p && depth < 64; ++depth, p = p->parent.lock())
            if (test(p->properties))
                return true;
        return false;
    }
};

} // namespace

void installDeviceStorageRegistry() { StorageRegistry::install(std::make_shared<IOKitStorageRegistry>()); }

} // namespace zk
