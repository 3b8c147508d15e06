// A clip's duration from its head: the muxer's own closed clip, and heads
// made box by box for what a clip may look like when it is read (being
// recorded, cut by a power loss, written by another muxer, damaged).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp4.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low `bytes` bytes of v, most significant first, as MP4 fields are stored: 0x1770 in
// 4 bytes becomes 00 00 17 70. Higher bits are dropped silently, so the width must fit the value,
// and it may not exceed 8.
void Put(Bytes *b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        b->push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// The size field counts its own 8-byte header, so a 24-byte body gives a box of size 32. Boxes
// nest by passing one box, or several joined by Cat, as the body.
Bytes Box(const char *type, const Bytes &body) {
    Bytes b;
    Put(&b, 8 + body.size(), 4);
    // Exactly four characters are copied, without the terminator; a shorter type would be read
    // past its end.
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// mvhd of `version` with a timescale and duration (and the rest of its
// fields, zero).
Bytes Mvhd(int version, uint32_t timescale, uint64_t duration) {
    Bytes b{static_cast<unsigned char>(version), 0, 0, 0};
    // Version 1 widens the two times and the duration to 64 bits; the timescale stays at 32 bits
    // in both versions.
    const int wide = version == 1 ? 8 : 4;
    Put(&b, 0, wide);  // creation
    Put(&b, 0, wide);  // modification
    Put(&b, timescale, 4);
    Put(&b, duration, wide);
    b.resize(b.size() + 80, 0);
    return Box("mvhd", b);
}

// The duration counts in the mvhd's timescale: 180000 with a timescale of 3000 is 60000 ms.
Bytes Mehd(int version, uint64_t duration) {
    Bytes b{static_cast<unsigned char>(version), 0, 0, 0};
    Put(&b, duration, version == 1 ? 8 : 4);
    return Box("mehd", b);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

TEST(Mp4Test, TheMuxersClosedClipTellsItsLength) {
    // 12 frames at 10 frames/s (data/make_mp4_fixtures.sh).
    std::ifstream in(ROVA_RECORD_TEST_DATA "/fragmented.mp4", std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Guards the next call, which reads kMp4HeadBytes from the buffer. A fixture that failed to
    // open leaves the vector empty and stops here too.
    ASSERT_GT(file.size(), rec::kMp4HeadBytes);
    uint64_t ms = 0;
    ASSERT_TRUE(rec::Mp4Duration(file.data(), rec::kMp4HeadBytes, &ms));
    EXPECT_EQ(ms, 1200u);
    ASSERT_TRUE(rec::Mp4FileDuration(ROVA_RECORD_TEST_DATA "/fragmented.mp4", &ms));
    EXPECT_EQ(ms, 1200u);
    // The head cut inside moov: nothing said.
    EXPECT_FALSE(rec::Mp4Duration(file.data(), 400, &ms));
    EXPECT_FALSE(rec::Mp4FileDuration(ROVA_RECORD_TEST_DATA "/no-such.mp4", &ms));
}

TEST(Mp4Test, HeadsOfEveryShape) {
    const Bytes ftyp = Box("ftyp", Bytes(24, 'i'));
    const Bytes trak = Box("trak", Bytes(40, 0));
    Bytes large = Box("moov", Cat({Mvhd(0, 1000, 4500)}));
    // The same moov with a 64-bit size.
    Bytes wide{0, 0, 0, 1, 'm', 'o', 'o', 'v'};
    // A 32-bit size of 1 means the real size follows the type in 8 bytes. Those bytes lengthen the
    // header, so the 116-byte moov becomes 124.
    Put(&wide, large.size() + 8, 8);
    // Skips the old size and type, which the new header replaces.
    wide.insert(wide.end(), large.begin() + 8, large.end());
    Bytes toEnd = large;
    // This holds only while the moov is the last box in the head.
    toEnd[0] = toEnd[1] = toEnd[2] = toEnd[3] = 0;  // size 0: to the end of the file
    const struct {
        const char *what;
        Bytes head;
        bool known;
        uint64_t ms;
    } cases[] = {
        {"a plain MP4's mvhd", Cat({ftyp, Box("moov", Cat({Mvhd(0, 90000, 5400000), trak}))}), true, 60000},
        {"version 1", Cat({ftyp, Box("moov", Mvhd(1, 3000, 0x1770))}), true, 2000},
        {"a closed fragmented clip: mehd",
         Cat({ftyp, Box("moov", Cat({Mvhd(0, 3000, 0), trak, Box("mvex", Mehd(1, 180000))}))}), true, 60000},
        {"mehd of version 0", Cat({ftyp, Box("moov", Cat({Mvhd(0, 1000, 0), Box("mvex", Mehd(0, 999))}))}), true,
         999},
        {"a clip being recorded (or cut off): 0 in both",
         Cat({ftyp, Box("moov", Cat({Mvhd(0, 3000, 0), Box("mvex", Mehd(1, 0))}))}), false, 0},
        {"no mvex", Cat({ftyp, Box("moov", Cat({Mvhd(0, 3000, 0), trak}))}), false, 0},
        {"a 64-bit size", Cat({ftyp, wide}), true, 4500},
        {"size 0", Cat({ftyp, toEnd}), true, 4500},
        {"no timescale", Cat({ftyp, Box("moov", Mvhd(0, 0, 100))}), false, 0},
        {"all ones: unknown", Cat({ftyp, Box("moov", Mvhd(0, 1000, 0xffffffffu))}), false, 0},
        {"a century and more", Cat({ftyp, Box("moov", Mvhd(1, 1, 1ull << 40))}), false, 0},
        {"no moov", Cat({ftyp, Box("mdat", Bytes(100, 0))}), false, 0},
        {"a box larger than the head", Cat({ftyp, Bytes{0, 0, 0x10, 0, 'm', 'o', 'o', 'v'}}), false, 0},
        {"a size below its header", Cat({ftyp, Bytes{0, 0, 0, 4, 'm', 'o', 'o', 'v'}}), false, 0},
        {"an mvhd too short for its fields", Cat({ftyp, Box("moov", Box("mvhd", Bytes{1, 0, 0, 0, 0, 0}))}), false,
         0},
        {"empty", Bytes(), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // No known case expects 7, so a call that returned true without storing a duration would
        // fail below.
        uint64_t ms = 7;
        // The empty case passes length 0, for which data() may be null.
        EXPECT_EQ(rec::Mp4Duration(c.head.data(), c.head.size(), &ms), c.known);
        if (c.known) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

}  // namespace
