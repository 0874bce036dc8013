// Release pools: a ZKAutoreleasePool keeps objects alive until it is
// drained or destroyed; a ZKSteppedPool renews its pool every so many steps,
// so that a long loop releases what it made in bounded batches.
#pragma once

#include <memory>
#include <vector>

namespace zk {

class ZKAutoreleasePool {
public:
    ZKAutoreleasePool() = default;
    ~ZKAutoreleasePool() { drain(); }
    ZKAutoreleasePool(const ZKAutoreleasePool&) = delete;
    ZKAutoreleasePool& operator=(const ZKAutoreleasePool&) = delete;

    // Keeps the object alive until the pool is drained.
    void autorelease(std::shared_ptr<const void> object) {
        if (object) mObjects.push_back(std::move(object));
    }
    // Releases the objects, the latest first.
    void drain() {
        while (!mObjects.empty()) mObjects.pop_back();
    }
    std::size_t count() const { return mObjects.size(); }

private:
    std::vector<std::shared_ptr<const void>> mObjects;
};

class ZKSteppedPool {
public:
    // initWithStep: a new pool, count 0, step n. A step of 0 never renews.
    explicit ZKSteppedPool(unsigned step) : mPool(std::make_unique<ZKAutoreleasePool>()), mPoolStep(step) {}
    ZKSteppedPool(const ZKSteppedPool&) = delete;
    ZKSteppedPool& operator=(const ZKSteppedPool&) = delete;
    // Destruction releases the current pool.
    ~ZKSteppedPool() = default;

    // Counts one step; when the count reaches the step, releases the pool,
    // creates a new one and resets the count to 0.
    void stepPool() {
        if (++mCurrentStep == mPoolStep) {
            mPool.reset();
            mPool = std::make_unique<ZKAutoreleasePool>();
            mCurrentStep = 0;
        }
    }

    ZKAutoreleasePool& pool() { return *mPool; }
    unsigned step() const { return mPoolStep; }
    unsigned currentStep() const { return mCurrentStep; }

private:
    std::unique_ptr<ZKAutoreleasePool> mPool;
    unsigned mPoolStep;
    unsigned mCurrentStep = 0;
};

} // namespace zk
