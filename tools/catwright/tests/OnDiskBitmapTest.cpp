// The on-disk bitmap copy: every allocation block's bit as the volume has
// it, free bits matching the header's free count; empty for plain HFS.
#include <gtest/gtest.h>

#include "catwright/on_disk_bitmap.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace {

// Opens an image through the engine's buffer setup for the lifetime of a test. code holds the
// setup's result, and the destructor releases the buffer whatever that result was.
struct Opened {
    EngineState st;
    int code = 0;
    explicit Opened(const std::string& path)
    {
        // Diagnostics are discarded so the open stays quiet.
        st.diag = [](std::string_view) {};
        st.actionRecord.devicePath = path;
        code = initializeBuffer(st, false, false);
    }
    ~Opened() { disposeBuffer(st); }
};

} // namespace

TEST(OnDiskBitmap, FreeBitsMatchTheHeader)
{
    testkit::TempDir dir;
    for (uint32_t blockSize : {512u, 4096u}) {
        hfsfix::Manifest m;
        m.blockSize = blockSize;
        m.sizeBytes = 16 << 20;
        m.addFile("/f", hfsfix::pattern(4, 100000)).fragments(20);
        const std::string img = dir.file("v" + std::to_string(blockSize) + ".img");
        hfsfix::build(m, img);
        Opened o(img);
        ASSERT_EQ(o.code, 0);
        std::vector<uint8_t> bitmap;
        ASSERT_EQ(catwright::copyOnDiskBitmap(o.st, bitmap), 0);
        const auto& vh = o.st.volHeader;
        // The copy spans every block of the allocation file, not just the bits for totalBlocks.
        ASSERT_EQ(bitmap.size(), uint64_t(vh.allocationFile.totalBlocks) * vh.blockSize);
        uint32_t freeBits = 0;
        for (uint32_t b = 0; b < vh.totalBlocks; ++b)
            freeBits += !(bitmap[b / 8] & (0x80 >> (b % 8)));
        EXPECT_EQ(freeBits, vh.freeBlocks) << blockSize;
        // The first allocation block must be marked used.
        EXPECT_TRUE(bitmap[0] & 0x80);
    }
    ASSERT_EQ(testkit::hformatVolume(dir.file("hfs.img"), 4 << 20, "Old", {}), std::nullopt);
    Opened hfs(dir.file("hfs.img"));
    ASSERT_EQ(hfs.code, 0);
    // The vector starts non-empty, so the check shows that the copy clears it for plain HFS.
    std::vector<uint8_t> bitmap{1, 2, 3};
    EXPECT_EQ(catwright::copyOnDiskBitmap(hfs.st, bitmap), 0);
    EXPECT_TRUE(bitmap.empty());
}
