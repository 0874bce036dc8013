/*
 * Reads and changes one record's attribute values and to-one links. Each accepted change goes
 * through markUpdated, which moves a Clean record to Updated and tells the store it has unsaved
 * changes. Inserted records stay Inserted until the store saves them.
 */
#include "zk/app/ZKManagedObject.h"

#include "zk/app/ZKReportStore.h"

namespace zk::app {

bool ZKManagedObject::isKindOf(std::string_view entity) const {
    return ZKReportModel::shared().isKindOf(mEntity->name, entity);
}

const zk::Value& ZKManagedObject::valueForKey(std::string_view key) const {
    auto it = mValues.find(key);
    return it == mValues.end() ? zk::Value::null() : it->second;
}

// Setting an equal value answers true without marking a change. A null value removes the key, so
// valueForKey answers null either way.
bool ZKManagedObject::setValue(std::string_view key, zk::Value value) {
    if (mState == State::Deleted || !mEntity->hasAttribute(key)) return false;
    if (value.isArray() || value.isDictionary()) return false;
    auto it = mValues.find(key);
    if (it != mValues.end() && it->second == value) return true;
    if (value.isNull()) {
        if (it != mValues.end()) mValues.erase(it);
    } else if (it != mValues.end()) {
        it->second = std::move(value);
    } else {
        mValues.emplace(std::string(key), std::move(value));
    }
    markUpdated();
    return true;
}

std::shared_ptr<ZKManagedObject> ZKManagedObject::toOne(std::string_view key) const {
    auto it = mToOne.find(key);
    if (it == mToOne.end()) return nullptr;
    // Links are weak: a target that is gone or is marked deleted answers nullptr.
    auto target = it->second.lock();
    return target && !target->isDeleted() ? target : nullptr;
}

bool ZKManagedObject::setToOne(std::string_view key, const std::shared_ptr<ZKManagedObject>& target) {
    if (mState == State::Deleted || !mEntity->hasToOne(key)) return false;
    // A target from another store is refused; a null target is accepted and clears the link.
    if (target && target->mStore != mStore) return false;
    mToOne[std::string(key)] = target;
    markUpdated();
    return true;
}

void ZKManagedObject::markUpdated() {
    if (mState == State::Clean) mState = State::Updated;
    if (mStore) mStore->noteChange();
}

std::string ZKManagedObject::description() const {
    // Dates print as Unix seconds; keys appear in sorted order.
    std::string s = "<" + mEntity->name + " " + std::to_string(mObjectID) + ":";
    for (const auto& [k, v] : mValues) {
        if (v.isDate())
            s += " " + k + " = " + std::to_string(static_cast<long long>(v.date().toUnix())) + ";";
        else
            s += " " + k + " = " + v.toString(v.debugString()) + ";";
    }
    return s + ">";
}

} // namespace zk::app
