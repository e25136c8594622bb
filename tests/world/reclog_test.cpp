/*
 * Tests the record log: a file with a 32-byte header followed by records, each a 32-byte header
 * (magic, three-int key, 64-bit check, aux, length) plus its payload, indexed in memory by key
 * with the newest record winning. Tests build logs through reclog_create and save, then damage,
 * truncate or size-cap the file and reopen it. They check what recovery keeps, when a ".corrupt-"
 * copy is made and when the log turns read-only. Fixture writes a small log and remembers each
 * record's offset, so tests can cut or corrupt exact bytes. Compaction, size limits, index growth,
 * failed reads and writes, and concurrent use are each covered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "reclog_support.h"

using namespace reclog_test;

namespace {

// Gives record i a distinct, nonzero key with mixed signs.
RecLogKey key_of(int i) { return {i + 1, 7 * (i + 1) + 100, -13 * (i + 1)}; }

// A small log written record by record, with where each record lies.
struct Fixture {
    TempDir dir;
    std::string path = dir.file("ref.qxr");
    std::vector<std::string> payloads;
    // Each record is 32 header bytes plus its payload, so starts[i+1] - starts[i] = 32 +
    // payloads[i].size().
    std::vector<uint64_t> starts; // record offsets; starts.back() is the file size
    std::string bytes;

    Fixture(int count, uint32_t base_length, uint32_t step) {
        RecLogConfig c = config();
        RecLog *log = reclog_create(path.c_str(), &c);
        // Records begin right after the 32-byte file header.
        uint64_t offset = 32;
        for (int i = 0; i < count; i++) {
            payloads.push_back(payload((uint64_t)i, base_length + step * (uint32_t)i));
            // aux carries the record index.
            EXPECT_TRUE(save(log, key_of(i), payloads.back(), (uint32_t)i));
            starts.push_back(offset);
            offset += 32 + payloads.back().size();
        }
        starts.push_back(offset);
        reclog_destroy(log);
        bytes = file_bytes(path);
        EXPECT_EQ(bytes.size(), offset);
    }
    int count() const { return (int)payloads.size(); }
};

} // namespace

TEST(RecLog, HashIsFnv1a64) {
    // Empty input and a null pointer both yield the hash's starting value, so a null pointer with
    // a nonzero length hashes nothing.
    EXPECT_EQ(reclog_hash("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(reclog_hash(nullptr, 5), 0xCBF29CE484222325ull);
    EXPECT_EQ(reclog_hash("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(reclog_hash("foobar", 6), 0x85944171F73967E8ull);
}

TEST(RecLog, CreateRejectsBadArguments) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig good = config();
    // A 25-byte tag is one more than the 24 bytes the header leaves after its first 8.
    RecLogConfig long_tag = config(0, true, "0123456789012345678901234");
    RecLogConfig no_bytes = config();
    // The tag pointer is null while tag_length stays 8, which is rejected; a null tag with length
    // 0 is accepted further down.
    no_bytes.tag = nullptr;
    EXPECT_EQ(reclog_create(nullptr, &good), nullptr);
    EXPECT_EQ(reclog_create("", &good), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), &long_tag), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), &no_bytes), nullptr);
    // Rejected arguments must not create the file.
    EXPECT_FALSE(file_exists(path.c_str()));
    // A 24-byte tag and an empty tag are fine.
    RecLogConfig max_tag = config(0, true, "012345678901234567890123");
    RecLog *log = reclog_create(path.c_str(), &max_tag);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
    RecLogConfig empty = config(0, true, nullptr);
    log = reclog_create(dir.file("b.qxr").c_str(), &empty);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
}

TEST(RecLog, MissingFileBecomesLoneHeader) {
    TempDir dir;
    std::string path = dir.file("chunks.qxr");
    // The tag bytes include zeros, so the header stores an explicit length rather than relying on
    // a terminator.
    const char tag[] = {0x0E, 0x00, 0x40, 0x00, 0x00, 0x00};
    RecLogConfig c = config();
    c.tag = tag;
    c.tag_length = sizeof tag;
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    // Magic, version byte 1 and a 0 byte, then tag length 6 as a little-endian 16-bit value; the
    // tag and 18 zero bytes pad the header to 32.
    std::string expected("QXRL\x01\x00\x06\x00", 8);
    expected += std::string(tag, sizeof tag) + std::string(18, '\0');
    EXPECT_EQ(file_bytes(path), expected);
    RecLogStats stats = reclog_stats_get(log);
    EXPECT_EQ(stats.end_offset, 32u);
    EXPECT_EQ(stats.live_count, 0u);
    // A new log starts with an index of 256 slots.
    EXPECT_EQ(stats.index_capacity, 256u);
    reclog_destroy(log);
}

TEST(RecLog, RecordBytesMatchTheLayout) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_TRUE(reclog_save(log, {-1, 2, -3}, "xyz", 3, 0x1122334455667788ull, 0xA1B2C3D4u));
    reclog_destroy(log);
    std::string rec = file_bytes(path).substr(32);
    // Record magic; key -1, 2, -3 as little-endian 32-bit ints; the check value and aux, both
    // little-endian; length 3; then the payload, giving 32 header bytes plus 3.
    const unsigned char want[] = {'Q', 'X', 'R', 'R', 0xFF, 0xFF, 0xFF, 0xFF, 2,    0,    0,    0,
                                  0xFD, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                  0xD4, 0xC3, 0xB2, 0xA1, 3,    0,    0,    0,    'x',  'y',  'z'};
    EXPECT_EQ(rec, std::string((const char *)want, sizeof want));
}

TEST(RecLog, SaveLoadAndReopen) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    // Includes the extreme int32 values and keys that differ in only one coordinate.
    std::vector<RecLogKey> keys = {{0, 0, 0}, {-1, -1, -1}, {INT32_MIN, INT32_MAX, 5}, {1, 0, 0}, {0, 0, 1}};
    for (size_t i = 0; i < keys.size(); i++) ASSERT_TRUE(save(log, keys[i], payload(i, 100 + (uint32_t)i), 7 * (uint32_t)i));
    // Round 0 reads the open log; round 1 reads the same file after a reopen.
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < keys.size(); i++) {
            uint32_t aux = 0;
            RecLogRead status;
            EXPECT_EQ(load(log, keys[i], &status, &aux), payload(i, 100 + (uint32_t)i));
            EXPECT_EQ(status, RECLOG_READ_OK);
            EXPECT_EQ(aux, 7 * i);
            uint64_t check = 0;
            EXPECT_TRUE(reclog_entry_get(log, keys[i], &check, nullptr));
            EXPECT_EQ(check, reclog_hash(payload(i, 100 + (uint32_t)i).data(), 100 + i));
        }
        RecLogRead status;
        // A key that was never saved is absent, not an error.
        EXPECT_EQ(load(log, {2, 0, 0}, &status), "");
        EXPECT_EQ(status, RECLOG_READ_ABSENT);
        EXPECT_FALSE(reclog_entry_get(log, {2, 0, 0}, nullptr, nullptr));
        reclog_destroy(log);
        log = reclog_create(path.c_str(), &c);
        ASSERT_NE(log, nullptr);
    }
    reclog_destroy(log);
}

TEST(RecLog, SameKeyTwiceKeepsBothRecordsAndIndexesTheNewer) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_TRUE(save(log, {1, 2, 3}, payload(1, 100)));
    ASSERT_TRUE(save(log, {1, 2, 3}, payload(2, 60)));
    RecLogStats stats = reclog_stats_get(log);
    EXPECT_EQ(stats.live_count, 1u);
    // Only the newer record counts as live: 32 + 60.
    EXPECT_EQ(stats.live_bytes, 32u + 60u);
    // Both records stay in the file: header 32, first record 32 + 100 = 132, second 32 + 60 = 92,
    // ending at 256.
    EXPECT_EQ(stats.end_offset, 32u + 132u + 92u);
    EXPECT_EQ(file_bytes(path).size(), 32u + 132u + 92u);
    EXPECT_EQ(load(log, {1, 2, 3}), payload(2, 60));
    reclog_destroy(log);
}

TEST(RecLog, PayloadLengthLimits) {
    TempDir dir;
    RecLogConfig c = config();
    RecLog *log = reclog_create(dir.file("a.qxr").c_str(), &c);
    std::string big(RECLOG_PAYLOAD_MAX + 1, 'b');
    // A zero length is refused even with a valid buffer.
    EXPECT_FALSE(reclog_save(log, {0, 0, 0}, big.data(), 0, 0, 0));
    EXPECT_FALSE(reclog_save(log, {0, 0, 0}, big.data(), RECLOG_PAYLOAD_MAX + 1, 0, 0));
    EXPECT_FALSE(reclog_save(log, {0, 0, 0}, nullptr, 5, 0, 0));
    EXPECT_FALSE(reclog_save(nullptr, {0, 0, 0}, big.data(), 5, 0, 0));
    // None of the refused saves appended anything.
    EXPECT_EQ(reclog_stats_get(log).end_offset, 32u);
    EXPECT_TRUE(reclog_save(log, {0, 0, 0}, big.data(), RECLOG_PAYLOAD_MAX, 0, 0));
    reclog_destroy(log);
    log = reclog_create(dir.file("a.qxr").c_str(), &c);
    EXPECT_EQ(load(log, {0, 0, 0}).size(), RECLOG_PAYLOAD_MAX);
    reclog_destroy(log);
}

TEST(RecLog, UnknownHeaderIsCopiedAsideThenResetOrRefused) {
    struct Case {
        const char *name;
        std::string contents;
    };
    // A valid log used as the base for cases that differ only in tag or version.
    Fixture other(2, 50, 10); // a valid log with the tag "test-tag"
    std::string other_tag = other.bytes;
    // Byte 10 lies inside the tag, which starts at offset 8.
    other_tag[10] ^= 1;
    const Case cases[] = {
        {"other tag", other_tag},
        {"short file", std::string("QXRL\x01\x00", 6)},
        {"text", std::string(200, 'x')},
        {"other version", std::string("QXRL\x02\x00", 6) + other.bytes.substr(6)},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        TempDir dir;
        std::string path = dir.file("a.qxr");
        file_put(path, cs.contents);
        LogCapture capture;
        RecLogConfig refuse = config(0, false);
        // With reset_on_unknown false, the open fails and the file is left untouched, with no copy
        // made.
        EXPECT_EQ(reclog_create(path.c_str(), &refuse), nullptr);
        EXPECT_TRUE(capture.has("'" + path + "' has an unknown format; refusing to touch it"));
        EXPECT_EQ(file_bytes(path), cs.contents);
        EXPECT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 0u);

        RecLogConfig reset = config(0, true);
        RecLog *log = reclog_create(path.c_str(), &reset);
        ASSERT_NE(log, nullptr);
        // With reset enabled, the original is copied to a single ".corrupt-" file and the log
        // restarts as a lone 32-byte header.
        EXPECT_TRUE(capture.has("'" + path + "' has an unknown format; starting fresh"));
        EXPECT_EQ(file_bytes(path).size(), 32u);
        EXPECT_EQ(reclog_stats_get(log).live_count, 0u);
        reclog_destroy(log);
        ASSERT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 1u);
        char names[4][FILE_NAME_SLOT];
        size_t n = file_dir_files_list(dir.path.c_str(), nullptr, names, 4);
        // The only other file must be that copy, byte for byte.
        for (size_t i = 0; i < n; i++)
            if (std::string(names[i]) != "a.qxr") { EXPECT_EQ(file_bytes(dir.file(names[i])), cs.contents); }
    }
}

TEST(RecLog, CutLastRecordIsCompactedAwayAfterACopy) {
    Fixture fx(4, 100, 20);
    TempDir dir;
    std::string path = dir.file("a.qxr");
    // Keeps record 3's 32-byte header and 10 of its payload bytes.
    std::string cut = fx.bytes.substr(0, fx.starts[3] + 32 + 10);
    file_put(path, cut);
    LogCapture capture;
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    // Records before the cut are kept, the file is rewritten to end at starts[3], and a copy of
    // the damaged file is made.
    EXPECT_TRUE(capture.has("'" + path + "' is corrupt past " + std::to_string(fx.starts[3]) + " bytes; compacting"));
    EXPECT_EQ(reclog_stats_get(log).end_offset, fx.starts[3]);
    EXPECT_EQ(file_bytes(path), fx.bytes.substr(0, fx.starts[3]));
    for (int i = 0; i < 3; i++) EXPECT_EQ(load(log, key_of(i)), fx.payloads[i]);
    EXPECT_FALSE(reclog_stats_get(log).read_only);
    reclog_destroy(log);
    ASSERT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 1u);
}

// Every prefix of a log opens with exactly the whole records it holds, and
// later saves land cleanly after them.
TEST(RecLog, TruncationAtEveryOffset) {
    // Payload lengths 20, 29, ... 65 give records of different sizes.
    Fixture fx(6, 20, 9);
    RecLogConfig c = config();
    const RecLogKey extra = {999, 0, 0};
    // cut runs from an empty file to the whole file, covering every offset inside headers and
    // payloads.
    for (uint64_t cut = 0; cut <= fx.bytes.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        std::string path = dir.file("a.qxr");
        file_put(path, fx.bytes.substr(0, cut));
        RecLog *log = reclog_create(path.c_str(), &c);
        // Even an empty file opens as a valid log.
        ASSERT_NE(log, nullptr);
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < fx.count(); i++) {
                // A record survives only if its whole payload lies before the cut.
                bool whole = cut >= fx.starts[i + 1];
                RecLogRead status;
                std::string got = load(log, key_of(i), &status);
                ASSERT_EQ(status, whole ? RECLOG_READ_OK : RECLOG_READ_ABSENT) << "record " << i;
                if (whole) { ASSERT_EQ(got, fx.payloads[i]); }
            }
            ASSERT_FALSE(reclog_stats_get(log).read_only);
            // The extra record is saved only in round 0; round 1 checks it and the old records
            // after another reopen.
            if (round == 0) { ASSERT_TRUE(save(log, extra, payload(99, 45))); }
            ASSERT_EQ(load(log, extra), payload(99, 45));
            reclog_destroy(log);
            log = reclog_create(path.c_str(), &c);
            ASSERT_NE(log, nullptr);
        }
        reclog_destroy(log);
    }
}

// One flipped byte in a record header loses at most that record. (A flip in
// the key, check or aux fields cannot be seen by the log: the record then
// comes back under another key or with other values, and callers verify the
// check value.)
TEST(RecLog, FlippedHeaderByteLosesOnlyThatRecord) {
    // Eight records with payloads of 40, 77, ... 299 bytes.
    Fixture fx(8, 40, 37);
    // A length whose flip lands exactly on a later record start would be
    // indistinguishable from a real record; this fixture has none.
    for (int i = 0; i < fx.count(); i++) {
        // Flipping byte 28, the lowest byte of the little-endian length, turns the size into size
        // ^ 0xFF; this is where that record would then appear to end.
        uint64_t flipped_end = fx.starts[i] + 32 + (fx.payloads[i].size() ^ 0xFF);
        for (uint64_t s : fx.starts) ASSERT_NE(flipped_end, s) << "record " << i;
    }
    RecLogConfig c = config();
    for (int i = 0; i < fx.count(); i++) {
        for (int b = 0; b < 32; b++) {
            SCOPED_TRACE("record " + std::to_string(i) + " byte " + std::to_string(b));
            TempDir dir;
            std::string path = dir.file("a.qxr");
            std::string damaged = fx.bytes;
            // Each run inverts one header byte of record i, covering magic, key, check, aux and
            // length.
            damaged[fx.starts[i] + b] ^= (char)0xFF;
            file_put(path, damaged);
            RecLog *log = reclog_create(path.c_str(), &c);
            ASSERT_NE(log, nullptr);
            for (int j = 0; j < fx.count(); j++)
                if (j != i) { ASSERT_EQ(load(log, key_of(j)), fx.payloads[j]) << "record " << j; }
            RecLogStats stats = reclog_stats_get(log);
            EXPECT_LE(stats.live_count, (uint32_t)fx.count());
            EXPECT_FALSE(stats.read_only);
            // Damage to the magic (bytes 0 to 3) is reported with a copy of the file.
            if (b < 4) { EXPECT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 1u); }
            reclog_destroy(log);
        }
    }
}

// A save that never finished leaves a header slot without a length (its
// payload may be there, and a torn header write may have left a prefix of
// the header): it is skipped without a copy, and what follows is kept.
TEST(RecLog, UnwrittenRecordInTheMiddleLosesOnlyItself) {
    Fixture fx(5, 60, 11);
    TempDir dir;
    std::string path = dir.file("a.qxr");
    std::string holed = fx.bytes;
    // holed zeroes record 2's whole header; torn keeps its first 13 bytes and zeroes the rest,
    // length included; zeroed clears the record along with its payload.
    std::memset(&holed[fx.starts[2]], 0, 32);
    std::string torn = fx.bytes;
    std::memset(&torn[fx.starts[2] + 13], 0, 19);
    std::string zeroed = fx.bytes;
    std::memset(&zeroed[fx.starts[2]], 0, fx.starts[3] - fx.starts[2]);
    for (const std::string &contents : {holed, torn, zeroed}) {
        file_put(path, contents);
        LogCapture capture;
        RecLogConfig c = config();
        RecLog *log = reclog_create(path.c_str(), &c);
        ASSERT_NE(log, nullptr);
        // The skipped span is record 2's full size: 32 + 60 + 2 * 11 = 114 bytes.
        EXPECT_TRUE(capture.has("' holds " + std::to_string(fx.starts[3] - fx.starts[2]) +
                                " bytes of interrupted saves; skipping them"));
        for (int i = 0; i < fx.count(); i++) EXPECT_EQ(load(log, key_of(i)), i == 2 ? "" : fx.payloads[i]);
        // A new save placed after the hole must survive the reopen below, alongside record 4.
        ASSERT_TRUE(save(log, {50, 0, 0}, payload(50, 70)));
        reclog_destroy(log);
        // Interrupted saves are skipped without a copy, unlike damaged records.
        EXPECT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 0u);
        log = reclog_create(path.c_str(), &c);
        EXPECT_EQ(load(log, {50, 0, 0}), payload(50, 70));
        EXPECT_EQ(load(log, key_of(4)), fx.payloads[4]);
        reclog_destroy(log);
    }
}

// Garbage over several records in the middle: the records after it survive.
TEST(RecLog, GarbageInTheMiddleIsSkipped) {
    Fixture fx(6, 80, 3);
    TempDir dir;
    std::string path = dir.file("a.qxr");
    std::string damaged = fx.bytes;
    // Overwrites from 5 bytes into record 1 up to 10 bytes into record 3, so records 1, 2 and 3
    // lose their headers or payloads.
    for (uint64_t o = fx.starts[1] + 5; o < fx.starts[3] + 10; o++) damaged[o] = (char)(o * 31 + 7);
    file_put(path, damaged);
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    for (int i : {0, 4, 5}) EXPECT_EQ(load(log, key_of(i)), fx.payloads[i]);
    for (int i : {1, 2, 3}) EXPECT_EQ(load(log, key_of(i)), "");
    EXPECT_EQ(files_with_prefix(dir.path, "a.qxr.corrupt-"), 1u);
    // The open compacts the file to the header plus records 0, 4 and 5.
    EXPECT_EQ(file_bytes(path).size(), 32 + 3 * 32 + fx.payloads[0].size() + fx.payloads[4].size() + fx.payloads[5].size());
    reclog_destroy(log);
}

// A record whose length was damaged to point inside the next records is
// dropped; the records it would have swallowed are kept.
TEST(RecLog, DamagedLengthDoesNotSwallowLaterRecords) {
    // Six payloads of 100 bytes, so every record is 132 bytes.
    Fixture fx(6, 100, 0);
    TempDir dir;
    std::string path = dir.file("a.qxr");
    std::string damaged = fx.bytes;
    // 414 bytes from the start of record 1's payload run to 18 bytes into record 4's payload.
    uint32_t length = 100 + 132 * 2 + 50; // ends inside the payload of record 4
    // Writes the new value over the length field at offset 28 of record 1's header.
    std::memcpy(&damaged[fx.starts[1] + 28], &length, 4);
    file_put(path, damaged);
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < fx.count(); i++)
        if (i != 1) { EXPECT_EQ(load(log, key_of(i)), fx.payloads[i]) << i; }
    EXPECT_EQ(load(log, key_of(1)), "");
    reclog_destroy(log);
}

TEST(RecLog, OpenCompactsDeadSpace) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    // Three versions of one key plus one other key make four 232-byte records, two of them dead.
    for (int v = 0; v < 3; v++) ASSERT_TRUE(save(log, {1, 1, 1}, payload(v, 200)));
    ASSERT_TRUE(save(log, {2, 2, 2}, payload(9, 200)));
    reclog_destroy(log);
    EXPECT_EQ(file_bytes(path).size(), 32u + 4 * 232u);
    log = reclog_create(path.c_str(), &c);
    // Reopening drops the two superseded records.
    EXPECT_EQ(file_bytes(path).size(), 32u + 2 * 232u);
    EXPECT_EQ(load(log, {1, 1, 1}), payload(2, 200));
    EXPECT_EQ(load(log, {2, 2, 2}), payload(9, 200));
    reclog_destroy(log);
}

TEST(RecLog, SizeLimitKeepsTheNewestRecords) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    // Each record takes 32 + 68 = 100 bytes; 5 fit into 32 + 500 <= 560.
    RecLogConfig c = config(560);
    RecLog *log = reclog_create(path.c_str(), &c);
    for (int i = 0; i < 8; i++) ASSERT_TRUE(save(log, {i, 0, 0}, payload(i, 68)));
    // Saving key 1 again makes it the most recent write, so it is kept while keys 0, 2 and 3 fall
    // outside the five newest.
    ASSERT_TRUE(save(log, {1, 0, 0}, payload(100, 68))); // key 1 is now the newest
    ASSERT_TRUE(reclog_compact(log));
    // 32 + 5 * 100 = 532; a sixth record would bring the file to 632.
    EXPECT_EQ(file_bytes(path).size(), 532u);
    RecLogStats stats = reclog_stats_get(log);
    EXPECT_EQ(stats.live_count, 5u);
    EXPECT_EQ(stats.live_bytes, 500u);
    for (int i : {0, 2, 3}) EXPECT_EQ(load(log, {i, 0, 0}), "") << i;
    for (int i : {4, 5, 6, 7}) EXPECT_EQ(load(log, {i, 0, 0}), payload(i, 68)) << i;
    EXPECT_EQ(load(log, {1, 0, 0}), payload(100, 68));
    reclog_destroy(log);
    // The limit also applies when a reopened file exceeds it.
    RecLogConfig tight = config(332);
    log = reclog_create(path.c_str(), &tight);
    // 332 = 32 + 3 * 100 allows three records, and key 1, the newest, is among them.
    EXPECT_EQ(reclog_stats_get(log).live_count, 3u);
    EXPECT_EQ(file_bytes(path).size(), 332u);
    EXPECT_EQ(load(log, {1, 0, 0}), payload(100, 68));
    reclog_destroy(log);
}

TEST(RecLog, CompactionRewritesInWriteOrderAndKeepsWorking) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 50; i++) ASSERT_TRUE(save(log, {i, round, 0}, payload(i * 10 + round, 30 + i)));
    // Removes 25 of the round-1 keys, leaving 150 - 25 = 125 live.
    for (int i = 0; i < 50; i += 2) reclog_entry_remove(log, {i, 1, 0});
    LogCapture capture;
    ASSERT_TRUE(reclog_compact(log));
    RecLogStats stats = reclog_stats_get(log);
    EXPECT_EQ(stats.live_count, 125u);
    // After compaction the file holds no dead bytes.
    EXPECT_EQ(stats.end_offset, 32 + stats.live_bytes);
    EXPECT_TRUE(capture.has("Compacted '" + path + "': "));
    // The temporary file used during compaction is gone.
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
    // Saves keep working after the rewrite.
    ASSERT_TRUE(save(log, {0, 9, 0}, payload(5, 5)));
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &c);
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 50; i++) {
            bool removed = round == 1 && i % 2 == 0;
            EXPECT_EQ(load(log, {i, round, 0}), removed ? "" : payload(i * 10 + round, 30 + i));
        }
    EXPECT_EQ(load(log, {0, 9, 0}), payload(5, 5));
    reclog_destroy(log);
}

TEST(RecLog, IndexGrowsAndReusesTombstones) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    const int count = 5000;
    // 5000 keys force the index to grow well past its initial 256 slots.
    for (int i = 0; i < count; i++) ASSERT_TRUE(save(log, {i % 17, i / 17, -i}, payload(i, 8)));
    RecLogStats stats = reclog_stats_get(log);
    EXPECT_EQ(stats.live_count, (uint32_t)count);
    // Capacity stays a power of two, with at most three quarters of it live.
    EXPECT_EQ(stats.index_capacity & (stats.index_capacity - 1), 0u);
    EXPECT_LE(stats.live_count * 4, stats.index_capacity * 3);
    // Remove and re-add many times: tombstones never fill the table.
    for (int round = 0; round < 20; round++)
        for (int i = 0; i < count; i += 3) {
            reclog_entry_remove(log, {i % 17, i / 17, -i});
            ASSERT_TRUE(save(log, {i % 17, i / 17, -i}, payload(i + round, 8)));
        }
    // Remove-and-save cycles reuse slots, so capacity is unchanged after 20 rounds.
    EXPECT_EQ(reclog_stats_get(log).index_capacity, stats.index_capacity);
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &c);
    for (int i = 0; i < count; i++)
        ASSERT_EQ(load(log, {i % 17, i / 17, -i}), payload(i % 3 == 0 ? i + 19 : i, 8)) << i;
    reclog_destroy(log);
}

// A read that fails is an error, never "absent", and the key stays known.
TEST(RecLog, FailedReadIsAnErrorAndKeepsTheKey) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_TRUE(save(log, {1, 0, 0}, payload(1, 100)));
    ASSERT_TRUE(save(log, {2, 0, 0}, payload(2, 100)));
    // Cuts the file at 214 bytes, inside record 2 (bytes 164 to 296), while the index still points
    // at it.
    ASSERT_EQ(truncate(path.c_str(), 32 + 132 + 50), 0); // behind the log's back
    RecLogRead status;
    EXPECT_EQ(load(log, {2, 0, 0}, &status), "");
    EXPECT_EQ(status, RECLOG_READ_ERROR);
    EXPECT_TRUE(reclog_entry_get(log, {2, 0, 0}, nullptr, nullptr));
    // The error repeats; the entry is not dropped after the first failure.
    EXPECT_EQ(load(log, {2, 0, 0}, &status), "");
    EXPECT_EQ(status, RECLOG_READ_ERROR);
    // The intact record before the cut still loads.
    EXPECT_EQ(load(log, {1, 0, 0}, &status), payload(1, 100));
    EXPECT_EQ(status, RECLOG_READ_OK);
    reclog_destroy(log);
}

namespace {
// Caps the size of files this process may write; writes past it fail.
struct FileSizeCap {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeCap(rlim_t bytes) {
        // Ignoring SIGXFSZ makes a write past the limit return an error instead of killing the
        // process.
        old_handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit cap = old;
        cap.rlim_cur = bytes;
        // Only the soft limit changes, and the destructor restores the saved limits and handler.
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};
} // namespace

TEST(RecLog, FailedWriteMakesReadOnlyUntilCompaction) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_TRUE(save(log, {1, 0, 0}, payload(1, 100)));
    LogCapture capture;
    {
        FileSizeCap cap(4096);
        // A 10000-byte payload cannot fit under a 4096-byte cap.
        EXPECT_FALSE(save(log, {2, 0, 0}, payload(2, 10000)));
    }
    EXPECT_TRUE(capture.has("Write to '" + path + "' failed; log is read-only for the session"));
    EXPECT_TRUE(reclog_stats_get(log).read_only);
    // Once the log is read-only, even small saves fail.
    EXPECT_FALSE(save(log, {3, 0, 0}, payload(3, 10)));
    EXPECT_EQ(load(log, {1, 0, 0}), payload(1, 100));
    // The failed save was never indexed.
    EXPECT_EQ(load(log, {2, 0, 0}), "");
    // Compaction rewrites the file and clears the read-only state; the cap is already lifted at
    // this point.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_TRUE(capture.has("'" + path + "' is writable again after compaction"));
    EXPECT_FALSE(reclog_stats_get(log).read_only);
    EXPECT_TRUE(save(log, {3, 0, 0}, payload(3, 10)));
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &c);
    EXPECT_EQ(load(log, {1, 0, 0}), payload(1, 100));
    EXPECT_EQ(load(log, {3, 0, 0}), payload(3, 10));
    // Only keys 1 and 3 are live; key 2 never landed.
    EXPECT_EQ(reclog_stats_get(log).live_count, 2u);
    reclog_destroy(log);
}

// A damaged log whose compaction fails at open stays read-only (nothing is
// appended over the damage) until a compaction succeeds.
TEST(RecLog, FailedCompactionAtOpenLeavesReadOnly) {
    Fixture fx(4, 50, 5);
    TempDir dir;
    std::string path = dir.file("a.qxr");
    std::string damaged = fx.bytes;
    // Breaks record 1's magic, so the open tries to compact.
    damaged[fx.starts[1]] = 'X';
    file_put(path, damaged);
    std::string temp = path + ".tmp";
    // A directory at the temporary path makes that file impossible to create.
    ASSERT_TRUE(file_dir_recursive_create(temp.c_str())); // the temporary file cannot be made
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(reclog_stats_get(log).read_only);
    EXPECT_FALSE(save(log, {9, 9, 9}, payload(9, 9)));
    // The damaged file is left exactly as written.
    EXPECT_EQ(file_bytes(path), damaged);
    EXPECT_EQ(load(log, key_of(0)), fx.payloads[0]);
    // Record 1 is lost, but the records on either side still load.
    EXPECT_EQ(load(log, key_of(2)), fx.payloads[2]);
    EXPECT_FALSE(reclog_compact(log));
    EXPECT_TRUE(reclog_stats_get(log).read_only);
    ASSERT_TRUE(file_dir_remove(temp.c_str()));
    // With the directory gone, compaction succeeds and saves are accepted again.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_TRUE(save(log, {9, 9, 9}, payload(9, 9)));
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &c);
    for (int i : {0, 2, 3}) EXPECT_EQ(load(log, key_of(i)), fx.payloads[i]);
    EXPECT_EQ(load(log, {9, 9, 9}), payload(9, 9));
    reclog_destroy(log);
}

TEST(RecLog, SyncIntervalAndFlush) {
    TempDir dir;
    RecLogConfig c = config();
    // A nonzero sync_interval must not make saves or flush fail.
    c.sync_interval = 3;
    RecLog *log = reclog_create(dir.file("a.qxr").c_str(), &c);
    for (int i = 0; i < 10; i++) ASSERT_TRUE(save(log, {i, 0, 0}, payload(i, 10)));
    EXPECT_TRUE(reclog_flush(log));
    // Flush on a null log fails.
    EXPECT_FALSE(reclog_flush(nullptr));
    reclog_destroy(log);
}

// Saves, loads, flushes and compactions from several threads at once.
TEST(RecLog, ConcurrentUse) {
    TempDir dir;
    std::string path = dir.file("a.qxr");
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    const int threads = 4, keys = 40, rounds = 60;
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++)
                for (int k = 0; k < keys; k++) {
                    RecLogKey key{t, k, 0};
                    // aux carries the round, and the read-back rebuilds the expected payload from
                    // the returned aux.
                    if (!save(log, key, payload(t * 100000 + k * 100 + r, 50 + (uint32_t)k), (uint32_t)r)) failed = true;
                    uint32_t aux = 0;
                    std::string got = load(log, key, nullptr, &aux);
                    if (got != payload(t * 100000 + k * 100 + aux, 50 + (uint32_t)k) || aux != (uint32_t)r) failed = true;
                }
        });
    // One more thread compacts and flushes 15 times while the workers save.
    workers.emplace_back([&] {
        for (int i = 0; i < 15; i++) {
            if (!reclog_compact(log) || !reclog_flush(log)) failed = true;
            usleep(2000);
        }
    });
    for (std::thread &w : workers) w.join();
    EXPECT_FALSE(failed.load());
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &c);
    // 4 * 40 = 160 keys, each holding its round-59 payload.
    EXPECT_EQ(reclog_stats_get(log).live_count, (uint32_t)(threads * keys));
    for (int t = 0; t < threads; t++)
        for (int k = 0; k < keys; k++)
            EXPECT_EQ(load(log, {t, k, 0}), payload(t * 100000 + k * 100 + rounds - 1, 50 + (uint32_t)k));
    reclog_destroy(log);
}
