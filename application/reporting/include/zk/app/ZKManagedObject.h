// One record of the report store: an instance of one entity of the model,
// with its attribute values and its to-one relationships. Records live in
// their store's memory and reach the file when the store is saved. They are
// used on the main thread only.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKReportModel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zk::app {

class ZKReportStore;

class ZKManagedObject : public std::enable_shared_from_this<ZKManagedObject> {
public:
    enum class State { Inserted, Clean, Updated, Deleted };

    const std::string& entityName() const { return mEntity->name; }
    const ZKEntityDescription& entity() const { return *mEntity; }
    bool isKindOf(std::string_view entity) const;

    // Attribute values; a key that is not an attribute of the entity answers
    // null, and setting it is refused (answers false). Arrays and
    // dictionaries are not stored.
    const zk::Value& valueForKey(std::string_view key) const;
    bool setValue(std::string_view key, zk::Value value);
    std::string stringForKey(std::string_view key) const { return valueForKey(key).toString(); }

    // To-one relationships ("run" of a job, "machine" of a run).
    std::shared_ptr<ZKManagedObject> toOne(std::string_view key) const;
    bool setToOne(std::string_view key, const std::shared_ptr<ZKManagedObject>& target);

    // Row identifier in the file; 0 until the record was first saved.
    std::int64_t objectID() const { return mObjectID; }
    State state() const { return mState; }
    bool isDeleted() const { return mState == State::Deleted; }

    // "<Entity 12: name = ...; status = ...>" for logs and the stage messages.
    std::string description() const;

private:
    friend class ZKReportStore;
    ZKManagedObject(ZKReportStore* store, const ZKEntityDescription* entity)
        : mStore(store), mEntity(entity) {}
    void markUpdated();

    ZKReportStore* mStore;
    const ZKEntityDescription* mEntity;
    std::int64_t mObjectID = 0;
    State mState = State::Inserted;
    std::map<std::string, zk::Value, std::less<>> mValues;
    std::map<std::string, std::weak_ptr<ZKManagedObject>, std::less<>> mToOne;
};

using ZKManagedObjectPtr = std::shared_ptr<ZKManagedObject>;

} // namespace zk::app
