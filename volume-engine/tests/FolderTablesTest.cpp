// Folder-count and file-thread tables: sort, merge, look-up and growth.
#include <gtest/gtest.h>

#include "zk/engine/folder_tables.h"

using namespace zk::engine;

namespace {

// Builds one folder-count slot from an id and the two seen flags, which default to 0 so a call
// with just an id gives a slot with neither flag set.
FolderCountSlot folder(uint32_t id, uint8_t recordSeen = 0, uint8_t threadSeen = 0)
{
    FolderCountSlot s;
    s.folderID = id;
    s.recordSeen = recordSeen;
    s.threadSeen = threadSeen;
    return s;
}

} // namespace

// Six slots with ids 77, 5, 77, 77, 40 and 5 reduce to three, sorted as 5, 40, 77. The flags of
// slots with the same id combine: 77 takes recordSeen from its first slot and threadSeen from its
// fourth, and 5 takes threadSeen from its last.
TEST(FolderTables, RunsOfOneIdMergeAndNoEmptySlotStays)
{
    FolderCountTable t;
    ASSERT_EQ(t.create(3), 0);
    for (const auto& s : {folder(77, 1, 0), folder(5), folder(77, 0, 0), folder(77, 0, 1),
                          folder(40), folder(5, 0, 1)})
        ASSERT_EQ(t.append(s), 0);
    t.processFolderCountRecords();
    ASSERT_EQ(t.fldrBufferCount(), 3u);
    EXPECT_EQ(t[0].folderID, 5u);
    EXPECT_EQ(t[1].folderID, 40u);
    EXPECT_EQ(t[2].folderID, 77u);
    EXPECT_EQ(t[2].recordSeen, 1);
    EXPECT_EQ(t[2].threadSeen, 1);
    EXPECT_EQ(t[0].threadSeen, 1);
    // Slots with ID 0 (merged away earlier or never filled) are not kept.
    ASSERT_EQ(t.append(folder(0)), 0);
    t.processFolderCountRecords();
    EXPECT_EQ(t.fldrBufferCount(), 3u);
    for (size_t i = 0; i < t.fldrBufferCount(); ++i)
        EXPECT_NE(t[i].folderID, 0u);
}

TEST(FolderTables, LookUpAndGrowth)
{
    FolderCountTable t;
    // A table that was never created answers a look-up with -1, and addFldrSlots on it returns 0.
    EXPECT_EQ(t.locateFolderCountRecord(2), -1);
    EXPECT_EQ(t.addFldrSlots(), 0);   // no table: nothing
    ASSERT_EQ(t.create(0), 0);
    EXPECT_EQ(t.locateFolderCountRecord(2), -1);
    for (uint32_t id : {25u, 2u, 40u, 16u, 19u})
        ASSERT_EQ(t.append(folder(id, 1)), 0);
    t.processFolderCountRecords();
    // After sorting, the ids are 2, 16, 19, 25 and 40, so 25 sits at index 3. The id 17 falls
    // between two entries, 41 lies above the largest and 1 below the smallest, and all three miss
    // with -1.
    EXPECT_EQ(t.locateFolderCountRecord(25), 3);
    EXPECT_EQ(t.locateFolderCountRecord(17), -1);
    EXPECT_EQ(t.locateFolderCountRecord(41), -1);
    EXPECT_EQ(t.locateFolderCountRecord(1), -1);
    EXPECT_TRUE(t.folderExists(16));
    // Every slot was appended with recordSeen set. Yet unflagThread alone makes folderExists
    // report false, so folderExists needs more than the id being present.
    t.unflagThread(16);
    EXPECT_FALSE(t.folderExists(16));

    FolderCountTable g;
    ASSERT_EQ(g.create(0), 0);
    const size_t before = g.fldrBufferLimit();
    // A direct addFldrSlots call raises the limit by exactly 100.
    EXPECT_EQ(g.addFldrSlots(), 0);
    EXPECT_EQ(g.fldrBufferLimit(), before + 100);
    // Appending past the limit grows the table.
    for (uint32_t id = 1; id <= 500; ++id)
        ASSERT_EQ(g.append(folder(id)), 0);
    EXPECT_GE(g.fldrBufferLimit(), 500u);
}

TEST(FileThreadTable, SlotsGrowthAndBounds)
{
    FileThreadTable t;
    // With 1000 leaf records allowed, the first capacity is 100 slots, which saveFileCount reports
    // once the table holds records.
    t.setLimits(50, 1000);   // first capacity 100
    EXPECT_EQ(t.locateFileThreadRecord(1), -1);
    // The last argument true leaves both seen flags at 0 and sets recordTaken. The 294 is the same
    // value NameChecksums gets for "abc".
    ASSERT_TRUE(t.addFileThreadRec(30, 294, false, true));
    EXPECT_EQ(t[0].fileRecordSeen, 0);
    EXPECT_EQ(t[0].threadSeen, 0);
    EXPECT_EQ(t[0].recordTaken, 1);
    // The ids 100 to 198 make 99 records, and with id 30 that is 100, so the table is now full at
    // its first capacity.
    for (uint32_t id = 100; id < 199; ++id)
        ASSERT_TRUE(t.addFileThreadRec(id, 0, false, false));
    EXPECT_EQ(t.saveFileCount(), 100u);
    // Adding past 100 doubles the capacity to 200.
    ASSERT_TRUE(t.addFileThreadRec(500, 0, true, false));   // the 101st
    EXPECT_EQ(t.saveFileCount(), 200u);
    // Id 150 is already among 100 to 198, so these two adds are duplicates. After processing, the
    // 104 records collapse to 101 distinct ids, and the merged entry for 150 has both flags set.
    ASSERT_TRUE(t.addFileThreadRec(150, 0, true, false));
    ASSERT_TRUE(t.addFileThreadRec(150, 0, true, false));
    t.processFileThreadRecords();
    EXPECT_EQ(t.fileThreadCount(), 101u);
    const long i = t.locateFileThreadRecord(150);
    ASSERT_GE(i, 0);
    EXPECT_EQ(t[size_t(i)].fileRecordSeen, 1);
    EXPECT_EQ(t[size_t(i)].threadSeen, 1);
    // The loop stopped at 198, so 199 was never added.
    EXPECT_EQ(t.locateFileThreadRecord(199), -1);
}

TEST(FileThreadTable, DamagedFileCountCannotSizeTheTable)
{
    // A header that claims four billion files: the table is sized by the
    // catalog's leaf records instead, and refuses to grow past them.
    FileThreadTable t;
    // The file count of 0xFFFFFFFF is ignored for sizing: capacity comes from the 3 leaf records.
    // The fourth add would need to grow past them, so it fails, and the failure drops the whole
    // table, leaving it absent with a count of 0.
    t.setLimits(0xFFFFFFFFull, 3);
    EXPECT_TRUE(t.addFileThreadRec(20, 0, false, false));
    EXPECT_EQ(t.saveFileCount(), 3u);
    EXPECT_TRUE(t.addFileThreadRec(21, 0, false, false));
    EXPECT_TRUE(t.addFileThreadRec(22, 0, false, false));
    EXPECT_FALSE(t.addFileThreadRec(23, 0, false, false));
    EXPECT_FALSE(t.present());
    EXPECT_EQ(t.fileThreadCount(), 0u);
}

TEST(FileThreadTable, NameChecksums)
{
    // The names are length-prefixed and the length byte is not summed: "abc" gives 97 + 98 + 99 =
    // 294.
    const uint8_t abc[] = {3, 'a', 'b', 'c'};
    const uint8_t empty[] = {0};
    EXPECT_EQ(getStrCRC(abc), 294);
    EXPECT_EQ(getStrCRC(empty), 0);
    // The longest name, 255 bytes of 0xFF, sums to 255 × 255 = 65025, which still fits in the
    // 16-bit result.
    uint8_t wrap[256];
    wrap[0] = 255;
    for (int i = 1; i <= 255; ++i)
        wrap[i] = 0xFF;
    EXPECT_EQ(getStrCRC(wrap), uint16_t(255 * 255));
    HFSUniStr255 name;
    name.length = 3;
    name.unicode[0] = u'a';
    name.unicode[1] = u'b';
    name.unicode[2] = u'c';
    // The UTF-16 form of "abc" gives the same 294 as the byte form.
    EXPECT_EQ(getUniStrCRC(name), 294);
    // With 0x65E5 in the middle, the checksum is 0. Because a sink is passed this time, the
    // failure is also reported as a single line carrying code -2.
    name.unicode[1] = 0x65E5;
    std::string said;
    DiagSink sink = [&](std::string_view line) { said.append(line); };
    EXPECT_EQ(getUniStrCRC(name, &sink), 0);
    EXPECT_EQ(said, "mergeFromUniStr255 err = -2\n");
}
