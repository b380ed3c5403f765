// Content matching: what RTP may change in a frame's bytes hashes alike, and any
// change to the pictures themselves does not.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compare_normalise.h"
#include "standards.h"

namespace {

using camreplay::ContentHash;
using camreplay::EContentKind;

typedef std::vector<uint8_t> Bytes;

// Joins the parts in order and adds nothing between them, so a start code stands in the result
// only where a test names one.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Both forms end in 00 00 01. The extra leading zero of SC4 belongs to no unit, which is why
// swapping one form for the other must leave the hash alone.
const Bytes SC3 = {0, 0, 1}, SC4 = {0, 0, 0, 1};
// H.264 units: header byte first.
const Bytes AUD264 = {0x09, 0xF0}, SPS264 = {0x67, 0x42, 0x00, 0x1E, 0x9A}, PPS264 = {0x68, 0xCE, 0x3C, 0x80},
            IDR264 = {0x65, 0x88, 0x84, 0x21, 0x43}, SEI264 = {0x06, 0x05, 0x01, 0x80},
            IDR264B = {0x65, 0x88, 0x84, 0x21, 0x44}, FILL264 = {0x0C, 0xFF, 0xFF};
// H.265 units: two header bytes.
const Bytes VPS265 = {0x40, 0x01, 0x0C}, SPS265 = {0x42, 0x01, 0x01}, PPS265 = {0x44, 0x01, 0xC1},
            AUD265 = {0x46, 0x01, 0x50}, IDR265 = {0x26, 0x01, 0xAF, 0x10}, IDR265B = {0x26, 0x01, 0xAF, 0x11};

uint64_t H264(const Bytes& b)
{
    return ContentHash(camreplay::CONTENT_H264, b.data(), b.size());
}

TEST(CompareNormalise, H264FramesMatchWhatEverRtpDidToTheirWrapping)
{
    const uint64_t original = H264(Cat({SC4, SPS264, SC4, PPS264, SC4, IDR264}));
    // Zero is what the last test expects when a kind has no content hash. Were it returned here
    // too, the rows marked same could pass with nothing compared.
    ASSERT_NE(original, 0u);
    struct Case {
        const char* what;
        Bytes bytes;
        bool same;
    } cases[] = {
        {"three-byte start codes", Cat({SC3, SPS264, SC3, PPS264, SC3, IDR264}), true},
        {"an access-unit delimiter first", Cat({SC4, AUD264, SC4, SPS264, SC4, PPS264, SC4, IDR264}), true},
        {"without parameter sets", Cat({SC4, IDR264}), true},
        {"parameter sets repeated", Cat({SC4, SPS264, SC4, PPS264, SC4, SPS264, SC4, PPS264, SC3, IDR264}), true},
        {"trailing zeros", Cat({SC4, SPS264, SC4, PPS264, SC4, IDR264, Bytes{0, 0}}), true},
        {"filler", Cat({SC4, IDR264, SC4, FILL264}), true},
        {"one slice byte changed", Cat({SC4, SPS264, SC4, PPS264, SC4, IDR264B}), false},
        {"an SEI added", Cat({SC4, SEI264, SC4, IDR264}), false},
        {"the slice twice", Cat({SC4, IDR264, SC4, IDR264}), false},
        {"the slice cut short", Cat({SC4, Bytes(IDR264.begin(), IDR264.end() - 1)}), false},
    };
    // Comparing the equality itself with c.same lets one check serve both ways: a rewrapped frame
    // must hash to original, a changed one must not.
    for (const Case& c : cases)
        EXPECT_EQ(H264(c.bytes) == original, c.same) << c.what;
}

TEST(CompareNormalise, H265SetsAsideItsOwnParameterSetsAndDelimiters)
{
    // H.264 and H.265 keep the unit type in different bits of the header, so the kind passed here
    // decides which units are set aside.
    auto h = [](const Bytes& b) { return ContentHash(camreplay::CONTENT_H265, b.data(), b.size()); };
    const uint64_t original = h(Cat({SC4, VPS265, SC4, SPS265, SC4, PPS265, SC4, IDR265}));
    // Start code length, delimiter and absent parameter sets all differ from original at once, and
    // the hash must still agree.
    EXPECT_EQ(h(Cat({SC3, AUD265, SC3, IDR265})), original);
    EXPECT_EQ(h(Cat({SC4, IDR265})), original);
    EXPECT_NE(h(Cat({SC4, IDR265B})), original);
    // An H.264 reading of the same bytes keeps units H.265 drops: the kinds are not interchangeable.
    EXPECT_NE(H264(Cat({SC4, VPS265, SC4, IDR265})), H264(Cat({SC4, IDR265})));
}

// Builds the smallest JPEG layout the test needs: start marker, one table segment, scan header,
// scan data, end marker.
Bytes Jpeg(const Bytes& table, const Bytes& scan)
{
    const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    // The segment length counts its own two bytes, so a four-byte table gives 00 06. Only the low
    // byte is filled in, so a table may hold at most 253 bytes.
    Bytes dqt = {0xFF, 0xDB, 0x00, static_cast<uint8_t>(2 + table.size())};
    dqt.insert(dqt.end(), table.begin(), table.end());
    const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    return Cat({soi, dqt, sos, scan, eoi});
}

TEST(CompareNormalise, JpegMatchesByItsScanData)
{
    auto h = [](const Bytes& b) { return ContentHash(camreplay::CONTENT_JPEG, b.data(), b.size()); };
    // FF 00 inside scan data is a stuffed FF byte and not a marker. The two scans differ only
    // after it, 0x56 against 0x57, so a hash that stopped at the FF would wrongly find them equal.
    const Bytes scan = {0x12, 0x34, 0xFF, 0x00, 0x56}, other = {0x12, 0x34, 0xFF, 0x00, 0x57};
    const uint64_t original = h(Jpeg({0x00, 1, 2, 3}, scan));
    ASSERT_NE(original, 0u);
    // The table grows from four bytes to six, so the scan also begins two bytes later. Neither the
    // table's values nor the scan's offset may enter the hash.
    EXPECT_EQ(h(Jpeg({0x00, 9, 9, 9, 9, 9}, scan)), original);  // rebuilt tables
    EXPECT_NE(h(Jpeg({0x00, 1, 2, 3}, other)), original);
}

TEST(CompareNormalise, KindsAndOddInput)
{
    EXPECT_EQ(camreplay::ContentKindOf(camreplay::StreamTypeFor(true, 5)), camreplay::CONTENT_H264);
    EXPECT_EQ(camreplay::ContentKindOf(camreplay::StreamTypeFor(true, 6)), camreplay::CONTENT_H265);
    EXPECT_EQ(camreplay::ContentKindOf(camreplay::StreamTypeFor(true, 7)), camreplay::CONTENT_JPEG);
    EXPECT_EQ(camreplay::ContentKindOf(camreplay::StreamTypeFor(true, 0)), camreplay::CONTENT_BYTES);
    EXPECT_EQ(camreplay::ContentKindOf(camreplay::StreamTypeFor(false, 0)), camreplay::CONTENT_BYTES);
    const Bytes frame = Cat({SC4, IDR264});
    // Even a well-formed H.264 frame gives zero under CONTENT_BYTES, so two zeros must not be read
    // as two equal frames.
    EXPECT_EQ(ContentHash(camreplay::CONTENT_BYTES, frame.data(), frame.size()), 0u);
    // Nothing here may read past the end, whatever the bytes.
    const Bytes odd[] = {{}, {0}, {0, 0}, {0, 0, 1}, {0, 0, 0, 1}, {0xFF, 0xD8, 0xFF}, {0xFF, 0xD8, 0xFF, 0xDA, 0xFF},
                         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x40, 1, 2}, {0x65, 0x88}};
    // The hashes are ignored; each call only has to return. The inputs include an empty vector,
    // whose data() may be null, bare start codes, and a JPEG segment that claims 0x40 bytes with
    // two following.
    for (const Bytes& b : odd)
        for (EContentKind k : {camreplay::CONTENT_H264, camreplay::CONTENT_H265, camreplay::CONTENT_JPEG})
            ContentHash(k, b.data(), b.size());
}

}  // namespace
