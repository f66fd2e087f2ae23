/*
 * Tests the fixed-size zip records, the extra-field walk and the searches for the end records
 * against bytes spelled out in hex. For the records, Hex turns a literal into bytes, and the
 * roundTrip of each entry in RECORD_CASES decodes them through Reads, checks the fields and writes
 * the record again, so that the test can compare output with input. The same table, cut short,
 * drives the test of refused reads. The search tests build the end of a file with Tail and compare
 * the positions found. The tests share constants but no mutable state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ferry/zip/ZipRecords.h"

using namespace Ferry;

namespace {

// Spaces may stand between pairs of digits but not inside one: at a digit two characters are
// taken, and the extra i++ together with the loop's own steps over both. "0501 03" gives 05, 01,
// 03. The bound i + 1 < size drops a lone last digit and copes with an empty string, where size -
// 1 would wrap.
std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i++) {
        if (hex[i] == ' ')
            continue;
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i++;
    }
    return bytes;
}

// Every field distinct and with its high byte set, so that a swapped, shifted or truncated
// field shows.
const char* const LOCAL_HEADER = "504b0304 1400 0880 0800 a1b2 c3d4 11223344 55667788 99aabbcc 0501 0302";
// From the version needed to the extra length these are the bytes of LOCAL_HEADER, which lets the
// test of CentralHeaderOf expect the same run of bytes.
const char* const CENTRAL_HEADER =
    "504b0102 1e03 1400 0880 0800 a1b2 c3d4 11223344 55667788 99aabbcc 0501 0302 0403 0100 0180 a0b0c0d0 e0f00102";
const char* const END_RECORD = "504b0506 0100 0200 0300 0400 05060708 090a0b0c 0d0e";
// The size field, 0x2c = 44, is the record's 56 bytes less the 4 of the signature and the 8 of the
// size field itself. The last four values have bit 63 set, so a read through 32 bits would lose
// it.
const char* const ZIP64_END =
    "504b0606 2c00000000000000 2d03 2d00 01000000 02000000 0300000000000080 0400000000000080 "
    "0500000000000080 0600000000000080";
const char* const ZIP64_LOCATOR = "504b0607 01000000 0102030405060788 02000000";

// The literal's length is compared with `size` before anything is decoded, so a digit missing from
// a literal fails there and not as a puzzling field value.
struct RecordCase {
    const char* name;
    const char* hex;
    size_t size;
    // Decodes `bytes` into a record, checks its fields and writes it again into `out`.
    std::function<bool(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out)> roundTrip;
};

// `out` gets exactly SIZE zero bytes before Write, so a field that Write left out would show up as
// zeros. When Read refuses the bytes, `out` is left as it was.
template <typename Record>
bool Reads(const std::vector<uint8_t>& bytes, Record& record, std::vector<uint8_t>& out) {
    if (!record.Read(bytes.data(), bytes.size()))
        return false;
    out.assign(Record::SIZE, 0);
    record.Write(out.data());
    return true;
}

const RecordCase RECORD_CASES[] = {
    {"local header", LOCAL_HEADER, LocalFileHeader::SIZE,
     [](const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
         LocalFileHeader h;
         if (!Reads(bytes, h, out))
             return false;
         EXPECT_EQ(h.signature, LocalFileHeader::SIGNATURE);
         EXPECT_EQ(h.versionNeeded, 20);
         EXPECT_EQ(h.flags, 0x8008);
         EXPECT_EQ(h.method, 8);
         EXPECT_EQ(h.time, 0xb2a1);
         EXPECT_EQ(h.date, 0xd4c3);
         EXPECT_EQ(h.crc32, 0x44332211u);
         EXPECT_EQ(h.compressedSize, 0x88776655u);
         EXPECT_EQ(h.uncompressedSize, 0xccbbaa99u);
         EXPECT_EQ(h.nameLength, 0x0105);
         EXPECT_EQ(h.extraLength, 0x0203);
         // 30 + 261 + 515 = 806: the fixed part, the name and the extra block.
         EXPECT_EQ(h.FullSize(), 30u + 0x0105 + 0x0203);
         return true;
     }},
    {"central header", CENTRAL_HEADER, CentralDirectoryHeader::SIZE,
     [](const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
         CentralDirectoryHeader h;
         if (!Reads(bytes, h, out))
             return false;
         EXPECT_EQ(h.signature, CentralDirectoryHeader::SIGNATURE);
         EXPECT_EQ(h.versionMadeBy, 0x031e);
         EXPECT_EQ(h.versionNeeded, 20);
         EXPECT_EQ(h.flags, 0x8008);
         EXPECT_EQ(h.method, 8);
         EXPECT_EQ(h.crc32, 0x44332211u);
         EXPECT_EQ(h.compressedSize, 0x88776655u);
         EXPECT_EQ(h.uncompressedSize, 0xccbbaa99u);
         EXPECT_EQ(h.nameLength, 0x0105);
         EXPECT_EQ(h.extraLength, 0x0203);
         EXPECT_EQ(h.commentLength, 0x0304);
         EXPECT_EQ(h.diskStart, 1);
         EXPECT_EQ(h.internalAttribs, 0x8001);
         EXPECT_EQ(h.externalAttribs, 0xd0c0b0a0u);
         EXPECT_EQ(h.localHeaderOffset, 0x0201f0e0u);
         // 46 + 261 + 515 + 772 = 1594; unlike the local header's, this sum has a comment in it.
         EXPECT_EQ(h.FullSize(), 46u + 0x0105 + 0x0203 + 0x0304);
         return true;
     }},
    {"end record", END_RECORD, EndOfCentralDirectory::SIZE,
     [](const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
         EndOfCentralDirectory e;
         if (!Reads(bytes, e, out))
             return false;
         EXPECT_EQ(e.disk, 1);
         EXPECT_EQ(e.directoryDisk, 2);
         EXPECT_EQ(e.entriesOnDisk, 3);
         EXPECT_EQ(e.entriesTotal, 4);
         EXPECT_EQ(e.directorySize, 0x08070605u);
         EXPECT_EQ(e.directoryOffset, 0x0c0b0a09u);
         EXPECT_EQ(e.commentLength, 0x0e0d);
         return true;
     }},
    {"zip64 end record", ZIP64_END, Zip64EndRecord::SIZE,
     [](const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
         Zip64EndRecord e;
         if (!Reads(bytes, e, out))
             return false;
         EXPECT_EQ(e.signature, Zip64EndRecord::SIGNATURE);
         EXPECT_EQ(e.recordSize, 44u);
         EXPECT_EQ(e.versionMadeBy, 0x032d);
         EXPECT_EQ(e.versionNeeded, 45);
         EXPECT_EQ(e.disk, 1u);
         EXPECT_EQ(e.directoryDisk, 2u);
         EXPECT_EQ(e.entriesOnDisk, 0x8000000000000003ull);
         EXPECT_EQ(e.entriesTotal, 0x8000000000000004ull);
         EXPECT_EQ(e.directorySize, 0x8000000000000005ull);
         EXPECT_EQ(e.directoryOffset, 0x8000000000000006ull);
         return true;
     }},
    {"zip64 locator", ZIP64_LOCATOR, Zip64Locator::SIZE,
     [](const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
         Zip64Locator l;
         if (!Reads(bytes, l, out))
             return false;
         EXPECT_EQ(l.signature, Zip64Locator::SIGNATURE);
         EXPECT_EQ(l.endRecordDisk, 1u);
         // The bytes 01 to 07 and then 88, lowest first; the last one sets the top bit of the 64.
         EXPECT_EQ(l.endRecordOffset, 0x8807060504030201ull);
         EXPECT_EQ(l.diskCount, 2u);
         return true;
     }},
};

TEST(ZipRecords, EachRecordDecodesItsFieldsAndIsWrittenAgainByteIdentical) {
    for (const RecordCase& c : RECORD_CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Hex(c.hex);
        ASSERT_EQ(bytes.size(), c.size);
        std::vector<uint8_t> written;
        ASSERT_TRUE(c.roundTrip(bytes, written));
        EXPECT_EQ(written, bytes);
        // Bytes after the record (a name, the next record) are not the record's.
        std::vector<uint8_t> longer = bytes;
        longer.push_back(0xEE);
        ASSERT_TRUE(c.roundTrip(longer, written));
        EXPECT_EQ(written, bytes);
    }
}

TEST(ZipRecords, ARecordCutShortIsNotRead) {
    for (const RecordCase& c : RECORD_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Hex(c.hex);
        std::vector<uint8_t> written;
        // Nothing at all, a whole signature without its fields, and one byte too few, which is
        // where an off-by-one in the length check would show.
        for (size_t size : {size_t(0), size_t(4), c.size - 1}) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(size));
            EXPECT_FALSE(c.roundTrip(cut, written)) << size << " bytes";
        }
    }
}

TEST(ZipRecords, ADataDescriptorIsReadWithOrWithoutItsSignature) {
    const std::vector<uint8_t> signed_ = Hex("504b0708 11223344 55667788 99aabbcc");
    const std::vector<uint8_t> unsigned_ = Hex("11223344 55667788 99aabbcc");
    for (const std::vector<uint8_t>* bytes : {&signed_, &unsigned_}) {
        DataDescriptor d;
        // Read returns the number of bytes it used, 16 with the signature and 12 without, so that
        // a caller knows where the next record begins; 0 means refused.
        ASSERT_EQ(d.Read(bytes->data(), bytes->size()), bytes->size());
        EXPECT_EQ(d.crc32, 0x44332211u);
        EXPECT_EQ(d.compressedSize, 0x88776655u);
        EXPECT_EQ(d.uncompressedSize, 0xccbbaa99u);
        // Write puts the signature in even if the descriptor was read without one, hence the
        // comparison with signed_ in both rounds.
        std::vector<uint8_t> written(DataDescriptor::SIZE);
        d.Write(written.data());
        EXPECT_EQ(written, signed_);
        EXPECT_EQ(d.Read(bytes->data(), bytes->size() - 1), 0u);
    }
}

TEST(ZipRecords, ACentralHeaderMadeFromALocalOneCarriesItsFieldsAndTheAttributes) {
    LocalFileHeader local;
    // The temporary vector lives until the end of the full expression, so the pointer stays valid
    // throughout Read.
    ASSERT_TRUE(local.Read(Hex(LOCAL_HEADER).data(), LocalFileHeader::SIZE));
    std::vector<uint8_t> written(CentralDirectoryHeader::SIZE);
    CentralHeaderOf(local, 0x8001, 0xd0c0b0a0, 0x0201f0e0).Write(written.data());
    // As the central header above, with made-by 0, no comment and disk 0.
    EXPECT_EQ(written, Hex("504b0102 0000 1400 0880 0800 a1b2 c3d4 11223344 55667788 99aabbcc 0501 0302 0000 0000 "
                           "0180 a0b0c0d0 e0f00102"));
    std::vector<uint8_t> end(EndOfCentralDirectory::SIZE);
    // The one entry count, 0x0403, lands in both count fields, for this disk and in total: 0304
    // 0304 in the bytes.
    EndRecordOf(0x0403, 0x08070605, 0x0c0b0a09).Write(end.data());
    EXPECT_EQ(end, Hex("504b0506 0000 0000 0304 0304 05060708 090a0b0c 0000"));
}

// Each field is a head of two 16-bit values, id and length, followed by its data. In "two fields",
// 5455 0500 is id 0x5554 with 5 bytes; the walk steps over 4 + 5 bytes and finds 0100 0800, id 1
// with 8 bytes. It ends when fewer than 4 bytes are left.
TEST(ZipRecords, ExtraFieldsAreWalkedWithinTheirBlock) {
    struct Case {
        const char* name;
        const char* hex;
        std::vector<std::pair<uint16_t, size_t>> fields;  // id, bytes available
        bool hasZip64;
    };
    const Case cases[] = {
        {"empty", "", {}, false},
        {"two fields", "5455 0500 01020304 05  0100 0800 0102030405060708", {{0x5554, 5}, {0x0001, 8}}, true},
        {"an empty field", "0a00 0000 0100 0000", {{0x000a, 0}, {0x0001, 0}}, true},
        // A field that runs past the block is reported with what there is of it.
        {"a field past the end", "0100 1000 0102", {{0x0001, 2}}, true},
        // Three bytes are no field head.
        {"a cut head", "5455 0000 0100 00", {{0x5554, 0}}, false},
        {"padding after the last field", "5455 0100 ff 000000", {{0x5554, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> block = Hex(c.hex);
        std::vector<std::pair<uint16_t, size_t>> seen;
        ExtraFieldReader fields(block.data(), block.size());
        // Next comes before the first access as well: it moves to a field, and id, data and
        // available then describe that one.
        while (fields.Next()) {
            seen.emplace_back(fields.id(), fields.available());
            EXPECT_LE(fields.data() + fields.available(), block.data() + block.size());
        }
        EXPECT_EQ(seen, c.fields);
        // Presence is all that counts here: an empty or truncated field with the id still gives
        // true.
        EXPECT_EQ(HasExtraField(block.data(), block.size(), ZIP64_EXTRA_ID), c.hasZip64);
    }
    uint8_t head[ExtraFieldReader::HEAD_SIZE];
    WriteExtraFieldHead(head, ZIP64_EXTRA_ID, 0x0810);
    EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof(head)), Hex("0100 1008"));
}

// The last bytes of a file: `before` bytes of filler, then an end record and its comment.
std::vector<uint8_t> Tail(size_t before, const std::vector<uint8_t>& comment) {
    // The filler must not contain a signature; 0x41 differs from its first byte, 0x50.
    std::vector<uint8_t> tail(before, 0x41);
    EndOfCentralDirectory end;
    end.commentLength = uint16_t(comment.size());
    tail.resize(before + EndOfCentralDirectory::SIZE);
    // The pointer is taken after the resize, which may move the buffer.
    end.Write(tail.data() + before);
    tail.insert(tail.end(), comment.begin(), comment.end());
    return tail;
}

// The finder searches from the end and goes by the signature and the room for 22 bytes, not by the
// comment length: the fake record claims 0x0e0d comment bytes with none behind it, and is still
// found. Its position is 7 filler bytes + 22 for the real record + 3 letters = 32.
TEST(ZipRecords, TheEndRecordFinderTakesTheLastSignatureWithinReach) {
    std::vector<uint8_t> fakeInComment = Hex(END_RECORD);
    fakeInComment.insert(fakeInComment.begin(), {'c', 'o', 'm'});
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
        std::vector<size_t> found;  // positions, last first
    };
    const Case cases[] = {
        {"no comment", Tail(10, {}), {10}},
        {"only the record", Tail(0, {}), {0}},
        {"a comment", Tail(5, Hex("6869")), {5}},
        // minizip takes the fake record in the comment; searching on finds the real one.
        {"a comment holding a fake end record", Tail(7, fakeInComment), {7 + 22 + 3, 7}},
        {"a signature too close to the end for a record", Hex("504b0506 0000"), {}},
        {"too few bytes", Hex("504b0506"), {}},
        {"the longest comment", Tail(3, std::vector<uint8_t>(0xFFFF, 0x20)), {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> found;
        // The last hit goes back in as the limit, and the next search must end strictly before it,
        // or this loop would not finish. Position 0 is a valid hit, so not-found needs a value of
        // its own.
        for (size_t at = FindEndRecord(c.tail.data(), c.tail.size()); at != RECORD_NOT_FOUND;
             at = FindEndRecord(c.tail.data(), c.tail.size(), at))
            found.push_back(at);
        EXPECT_EQ(found, c.found);
    }
    // Started further from the end than the longest comment allows.
    std::vector<uint8_t> farOff = Tail(0, {});
    // The record sits at position 0 of a buffer one byte longer than the reach. The
    // longest-comment case above covers the other side, a record 22 + 65535 = 65557 bytes from the
    // end.
    farOff.resize(END_RECORD_REACH + 1, 0x20);
    EXPECT_EQ(FindEndRecord(farOff.data(), farOff.size()), RECORD_NOT_FOUND);
}

TEST(ZipRecords, TheZip64LocatorIsFoundBeforeTheEndRecordOrNotAtAll) {
    std::vector<uint8_t> tail = Hex(ZIP64_LOCATOR);
    const std::vector<uint8_t> end = Tail(0, std::vector<uint8_t>(0xFFFF, 0x20));
    tail.insert(tail.end(), end.begin(), end.end());
    // The locator is 20 bytes long and directly precedes the end record, so with the longest
    // comment it lies 20 + 65557 bytes from the end, the furthest that has to be found.
    EXPECT_EQ(FindZip64Locator(tail.data(), tail.size()), 0u);
    EXPECT_EQ(FindEndRecord(tail.data(), tail.size()), Zip64Locator::SIZE);
    // One byte more of comment and the locator is out of reach.
    tail.push_back(0x20);
    EXPECT_EQ(FindZip64Locator(tail.data(), tail.size()), RECORD_NOT_FOUND);
    // 30 filler bytes leave room for a locator in front of the end record, so it is the missing
    // signature that decides here.
    const std::vector<uint8_t> plain = Tail(30, {});
    EXPECT_EQ(FindZip64Locator(plain.data(), plain.size()), RECORD_NOT_FOUND);
}

}  // namespace
