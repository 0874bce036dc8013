// ZKSystemID looks the machine's model code up in the machine table shipped
// with the application ("MachineProperties.plist" of the resources): the
// firmware type and the icon of each known model.
#pragma once

#include "zk/Value.h"

#include <optional>
#include <string>

namespace zk {

class ZKSystemID {
public:
    // Reads the machine table; a missing or unreadable table leaves it empty.
    ZKSystemID();
    // A table given directly (tests).
    explicit ZKSystemID(Value machineProps);

    // NO without a machine type, or when the model's "EFIType" is
    // "IntelNoSupportForEFI" or "PowerPC"; YES otherwise, also for a model
    // the table does not know.
    bool isEFISupported() const;
    bool isEFISupportedForModel(const std::optional<std::string>& model) const;

    // Path of the image named by the model's "IconName"; the image "mcpro"
    // without a machine type, an entry or such an image.
    std::string loadMachineIcon() const;
    std::string loadMachineIconForModel(const std::optional<std::string>& model) const;

    const Value& machineProps() const { return mMachineProps; }

    // The file of a named image in the resources ("<name>.png" or "<name>"), "" when absent.
    static std::string imagePath(const std::string& name);

private:
    Value mMachineProps;
};

} // namespace zk
