// Hostile recordings through the real plug-in: each is either refused (no frames,
// the thread tries again) or plays exactly its valid packets, and the host goes on
// being served beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "playback_e2e.h"
#include "psformat.h"

namespace playback_e2e {
namespace {

using fixtures::ReadFileBytes;
using fixtures::WriteFileBytes;
// Holds the raw bytes of a whole media or index file, which the helpers below read, alter and
// write back.
typedef std::vector<uint8_t> Bytes;

// Byte offset of the first index entry, behind the index header and its table of channels. Entry n
// fills the 32 bytes from ENTRIES + 32 * n.
const size_t ENTRIES = psformat::INDEX_HEADER_SIZE + psformat::INDEX_CHANNELS * psformat::INDEX_CHANNEL_SIZE;
const size_t MAP = psformat::PACK_HEADER_SIZE;
// Byte offset of the first packet in the media. An index entry's off32 counts 32-byte units from
// here, not from the start of the file.
const size_t PACKETS = psformat::MEDIA_HEADER_SIZE;
const uint32_t LONGEST = 0x3FFFE0;  // the longest length an index entry can state

// Three video packets of 64, 96 and 128 bytes, 40 ms apart.
fixtures::RecordingBuilder Base()
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "V", 0);
    // The last argument runs 20, 57, 94, so each packet has a different length and a skipped or
    // misplaced packet shows up in the hashes.
    for (unsigned i = 0; i < 3; ++i)
        b.Packet(fixtures::VideoFrame(0, T0 + 40 * i, 1, 20 + 37 * i));
    return b;
}

// Gives the hashes of the first n packets, the form in which a test states which packets must
// play. n must not exceed the number of packets in b.
std::vector<uint64_t> Hashes(const fixtures::RecordingBuilder& b, size_t n)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(HashOf(b.packets()[i]));
    return out;
}

// Rewrites the whole file, so change may also resize the vector to lengthen the media.
void Patch(const std::string& path, const std::function<void(Bytes&)>& change)
{
    Bytes bytes = ReadFileBytes(path);
    change(bytes);
    WriteFileBytes(path, bytes);
}

// Returns nothing because a gtest ASSERT needs a void function; a failure here leaves only this
// helper, and the calling test goes on.
void Cut(const std::string& path, size_t size) { ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0); }

// Decodes entry n, lets change edit its fields and encodes it again, so the tests name fields
// rather than bytes. If the index is too short, the assertion leaves only the inner lambda and the
// file is written back unaltered.
void PatchEntry(const std::string& index, size_t n, const std::function<void(index_entry&)>& change)
{
    Patch(index, [&](Bytes& b) {
        ASSERT_GE(b.size(), ENTRIES + 32 * (n + 1));
        index_entry e;
        psformat::DecodeIndexEntry(&b[ENTRIES + 32 * n], e);
        change(e);
        psformat::EncodeIndexEntry(e, &b[ENTRIES + 32 * n]);
    });
}

// Start of packet n in the media and its stored length, from the index.
std::pair<size_t, size_t> PacketAt(const std::string& index, size_t n)
{
    // The index must exist and hold entry n, so the tests call this before they unlink or alter
    // the index.
    const Bytes b = ReadFileBytes(index);
    index_entry e;
    psformat::DecodeIndexEntry(&b[ENTRIES + 32 * n], e);
    // The length is stored in units of 32 bytes, with one more bit from len22. For len32 = 0xFFFF
    // and len22 = 1 this is 0x1FFFE0 + 0x200000 = 0x3FFFE0, which is LONGEST.
    return std::make_pair(PACKETS + size_t(e.off32) * 32, (size_t(e.len32) << 5) | (size_t(e.len22 & 1) << 21));
}

// What the plug-in posts of a packet of the given length at offset in the media.
uint64_t PostedHash(const Bytes& media, size_t offset, size_t length)
{
    const uint8_t* p = &media[offset];
    // Top bits 110 in byte 29 mark its low five bits as a count of bytes at the packet's end that
    // are not posted: 0xC5 means 5. With other top bits nothing is cut off.
    const size_t trailing = (p[29] & 0xE0) == 0xC0 ? (p[29] & 0x1F) : 0;
    uint32_t skip = 0;
    PesPayloadOffset(p, static_cast<uint32_t>(length), &skip);
    // The hash covers what remains between the skipped headers and the trailing bytes, so it can
    // be compared with a posted frame's payloadHash.
    return camhost::Fnv1a(p + skip, length - trailing - skip);
}

// What a recording must do. Refused: no frame ever, and logText seen at least twice
// (the thread tries again). Played: exactly frames, in order, on every run, at least
// twice over; logText seen at least logTimes times (twice when a read error ends each run).
struct Expected {
    // For a played recording this is its "Opened" line; for a refused one it is the failure line,
    // or "Opened" again when the refusal comes only after opening.
    std::string logText;
    size_t logTimes;
    std::vector<uint64_t> frames;
};

struct HostileCase {
    std::string what;
    std::string file;   // the recording's media file, in the test's directory
    Expected expected;
};

// Runs a list of damaged recordings as devices of one host, next to an intact recording. A test
// fills the cases and calls Run, which configures the devices, waits for the outcomes, compares
// the frames and ends with ExpectServed. One damaged recording that stalls the host therefore
// shows in the pace of the intact one.
class HostileRecordings : public PlaybackTest {
protected:
    HostileRecordings()
    {
        // The intact recording is written before any test body runs, so a test can also borrow its
        // index. The check on Write is an EXPECT because ASSERT cannot be used in a constructor.
        fixtures::RecordingBuilder good;
        good.Video(0, 64, 64, "Good", 0);
        for (unsigned i = 0; i < GOOD_PACKETS; ++i)
            good.Packet(fixtures::VideoFrame(0, T0 + GOOD_SPACING_MS * i, 1, 64));
        EXPECT_EQ(good.Write(dir.file("good.ps")), 0);
        // Maps each payload hash to its packet number, so that a received frame reveals its place
        // in the pass. This needs the hashes of the packets to be distinct.
        for (unsigned i = 0; i < GOOD_PACKETS; ++i)
            m_goodIndex[HashOf(good.packets()[i])] = i;
    }

    // The error code is part of the text, so a refusal with another code yields another line.
    static std::string FailedOpen(const std::string& file, int code)
    {
        return "Failed to open " + file + " (error " + std::to_string(code) + ").";
    }
    static std::string Opened(const std::string& file) { return "Opened " + file + "."; }

    // Configures one device per case (numbers from 1) beside the good recording,
    // waits until every case has shown its outcome, and checks it.
    void Run(const std::vector<HostileCase>& cases)
    {
        // Cases take the device numbers from 1 to cases.size(); staying below 200 keeps them clear
        // of the good recording's number.
        ASSERT_LT(cases.size(), size_t(GOOD_DEVICE));
        std::vector<fixtures::DeviceConfig> devices;
        for (size_t i = 0; i < cases.size(); ++i)
            devices.push_back(fixtures::DeviceConfig(static_cast<int>(i + 1), cases[i].file + "#1.1.0"));
        devices.push_back(fixtures::DeviceConfig(GOOD_DEVICE, "good.ps#1.1.0"));
        Start(devices);

        // Tells whether case i has shown enough. Three expected frames need 6 received ones, which
        // is two passes; with no expected frames the second condition is already met and the log
        // lines alone decide.
        auto shown = [&](const std::vector<Event>& events, size_t i) {
            const Expected& x = cases[i].expected;
            return CountLogs(events, x.logText) >= x.logTimes &&
                   CountFrames(events, VideoId(static_cast<int>(i + 1), 0)) >= 2 * x.frames.size();
        };
        const bool allShown = host.WaitFor(
            [&](const std::vector<Event>& events) {
                for (size_t i = 0; i < cases.size(); ++i)
                    if (!shown(events, i))
                        return false;
                return true;
            },
            seconds(20));
        // Taken after the wait, so frames that came while slower cases were still pending are
        // checked too.
        std::vector<Event> events = host.Events();
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what + " (" + cases[i].file + ")");
            EXPECT_TRUE(shown(events, i)) << "logs " << CountLogs(events, cases[i].expected.logText) << ", frames "
                                          << CountFrames(events, VideoId(static_cast<int>(i + 1), 0));
            const std::vector<uint64_t>& want = cases[i].expected.frames;
            std::vector<Event> frames = FramesOf(events, VideoId(static_cast<int>(i + 1), 0));
            // A case without expected frames must have posted none. Leaving here also keeps the
            // modulo below from dividing by zero.
            if (want.empty()) {
                EXPECT_EQ(frames.size(), 0u);
                continue;
            }
            // Wraps round at each pass: with two expected frames, frame 5 is compared with
            // want[1]. The last pass may be incomplete.
            for (size_t f = 0; f < frames.size(); ++f)
                EXPECT_EQ(frames[f].payloadHash, want[f % want.size()]) << "frame " << f;
        }
        ExpectServed(allShown);
    }

    // The good recording kept its pace throughout, and a new document is still answered.
    void ExpectServed(bool settled)
    {
        // Gives the good recording another half second beside the cases once they are settled;
        // after a timeout there has been waiting enough.
        if (settled)
            std::this_thread::sleep_for(milliseconds(500));
        std::vector<Event> frames = FramesOf(host.Events(), VideoId(GOOD_DEVICE, 0));
        // At 50 ms a frame, 20 frames are about one second of playback.
        ASSERT_GE(frames.size(), 20u);
        // Each pass against its own reference.
        std::vector<int64_t> arrivals;
        std::vector<double> due;
        // Checks the frames gathered since the last packet 0 and empties both lists, so lateness
        // is not carried from one pass into the next.
        auto checkPass = [&] {
            const std::vector<double> late = LatenessMs(arrivals, due);
            for (size_t i = 0; i < late.size(); ++i)
                EXPECT_LT(late[i], 150.0) << "frame " << i << " of a pass";
            arrivals.clear();
            due.clear();
        };
        for (size_t f = 0; f < frames.size(); ++f) {
            // A hash that is not in the map means a frame that the good recording does not
            // contain.
            auto idx = m_goodIndex.find(frames[f].payloadHash);
            ASSERT_NE(idx, m_goodIndex.end()) << f;
            // Packet 0 opens a new pass, so the one before it is complete: in an unbroken replay
            // frame 200 is packet 0 again and closes the pass of frames 0 to 199.
            if (idx->second == 0)
                checkPass();
            ASSERT_TRUE(f > 0 || idx->second == 0) << "the good recording did not start at its first packet";
            arrivals.push_back(frames[f].arrivalNs);
            // Time within the pass: packet 3 is due at 150 ms.
            due.push_back(GOOD_SPACING_MS * idx->second);
        }
        // No further packet 0 follows the last pass, so it is checked here.
        checkPass();
        // Only events after this mark count, since earlier reports do not answer the document sent
        // next. Its device number, 201, is used by neither a case nor the good recording.
        const size_t mark = host.EventCount();
        ASSERT_EQ(host.SendConfig(fixtures::ConfigText({{GOOD_DEVICE + 1, "later.ps#1.1.0"}})), 0);
        EXPECT_TRUE(host.WaitFor(
            [&](const std::vector<Event>& ev) {
                for (size_t i = mark; i < ev.size(); ++i)
                    if (ev[i].eventType == CONFIG && ev[i].fromWorker &&
                        ev[i].Text().find("Number=\"" + std::to_string(GOOD_DEVICE + 1) + "\"") != std::string::npos)
                        return true;
                return false;
            },
            seconds(5)));
    }

    static const int GOOD_DEVICE = 200;
    static const unsigned GOOD_PACKETS = 200;
    // With 200 packets the last one is due 9950 ms into a pass, so the replay may begin again
    // while Run waits its up to 20 seconds.
    static const unsigned GOOD_SPACING_MS = 50;
    std::map<uint64_t, unsigned> m_goodIndex;
};

TEST_F(HostileRecordings, EachIsRefusedOrPlaysExactlyItsValidPackets)
{
    const fixtures::RecordingBuilder base = Base();
    const std::vector<uint64_t> all = Hashes(base, 3), firstTwo = Hashes(base, 2), firstOne = Hashes(base, 1);
    std::vector<HostileCase> cases;
    // Each case gets its own fresh copy of base, named by its position (h1.ps is device 1). make
    // damages the files first and expect is called afterwards; the cases that compute a hash while
    // damaging the media depend on that order.
    auto add = [&](const std::string& what, const std::function<void(const std::string&)>& make,
                   const std::function<Expected(const std::string&)>& expect) {
        const std::string file = "h" + std::to_string(cases.size() + 1) + ".ps";
        Write(base, file);
        make(dir.file(file));
        cases.push_back(HostileCase{what, file, expect(file)});
    };
    // Two failure lines prove that the thread tried again after the first refusal.
    auto refusedAtOpen = [](int code) {
        return [code](const std::string& f) { return Expected{FailedOpen(f, code), 2, {}}; };
    };
    // The recording opens but must not yield a frame, so the repeated "Opened" line is the sign of
    // a new attempt.
    auto refusedAfterOpen = [](const std::string& f) { return Expected{Opened(f), 2, {}}; };
    auto failedHeaders = [](const std::string& f) {
        return Expected{"Failed to read headers in " + f + " (error -1).", 2, {}};
    };
    // Runs that end in a read error open again; whole passes keep the recording open.
    auto plays = [](const std::vector<uint64_t>& frames, bool runEndsInError) {
        // The inner lambda captures copies, because it is called after plays has returned and its
        // parameters are gone.
        return [frames, runEndsInError](const std::string& f) {
            return Expected{Opened(f), runEndsInError ? 2u : 1u, frames};
        };
    };

    add("0-byte media", [](const std::string& p) { Cut(p, 0); }, refusedAtOpen(-4));
    // The index has the media's path with "i" appended, here h2.psi. Losing it costs no frames:
    // the packets are found by scanning the media.
    add("0-byte index, read as no index", [](const std::string& p) { Cut(p + "i", 0); }, plays(all, false));
    add("0-byte media without index",
        [](const std::string& p) {
            Cut(p, 0);
            unlink((p + "i").c_str());
        },
        refusedAtOpen(-4));
    // Opening a pipe waits for a writer: neither part may hold up the worker.
    add("media is a named pipe",
        [](const std::string& p) {
            unlink(p.c_str());
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        },
        refusedAtOpen(-2));
    add("index is a named pipe, read as no index",
        [](const std::string& p) {
            unlink((p + "i").c_str());
            ASSERT_EQ(mkfifo((p + "i").c_str(), 0600), 0);
        },
        plays(all, false));
    add("index announcing 33 channels",
        [](const std::string& p) { Patch(p + "i", [](Bytes& b) { psformat::PutLE32(&b[16], 33); }); },
        refusedAtOpen(-1));
    add("index announcing 2^32-1 entries, recovered from the entries it holds",
        [](const std::string& p) { Patch(p + "i", [](Bytes& b) { psformat::PutLE32(&b[20], 0xFFFFFFFFu); }); },
        plays(all, false));
    add("index of another recording",
        [this](const std::string& p) { WriteFileBytes(p + "i", ReadFileBytes(dir.file("good.psi"))); },
        refusedAfterOpen);
    // One unit more in len32 is 32 bytes: the second packet is listed with 128 bytes while its
    // header still says 96. The first packet plays, then the run ends in an error.
    add("entry whose length disagrees with its packet's header",
        [](const std::string& p) { PatchEntry(p + "i", 1, [](index_entry& e) { e.len32 += 1; }); },
        plays(firstOne, true));
    // Unlike a wrong length, this refuses the whole recording: not even the valid packet of entry
    // 0 may play.
    add("entry of channel 32 among the entries",
        [](const std::string& p) { PatchEntry(p + "i", 1, [](index_entry& e) { e.channel = 32; }); },
        refusedAfterOpen);
    add("map announcing 65535 bytes",
        [](const std::string& p) { Patch(p, [](Bytes& b) { psformat::PutBE16(&b[MAP + 4], 0xFFFF); }); },
        refusedAtOpen(-1));
    add("map announcing a recording description of 65535 bytes",
        [](const std::string& p) { Patch(p, [](Bytes& b) { psformat::PutBE16(&b[MAP + 8], 0xFFFF); }); },
        failedHeaders);
    add("map announcing channel descriptions of 65535 bytes",
        [](const std::string& p) {
            Patch(p, [](Bytes& b) {
                // The second length field lies behind the recording description, so that
                // description's own length has to be read to find it.
                const size_t psi = psformat::GetBE16(&b[MAP + 8]);
                psformat::PutBE16(&b[MAP + 14 + psi], 0xFFFF);
            });
        },
        failedHeaders);
    add("map announcing fewer bytes than its descriptions need",
        [](const std::string& p) { Patch(p, [](Bytes& b) { psformat::PutBE16(&b[MAP + 4], 90); }); },
        failedHeaders);
    add("last entry claiming the longest length, media short of it",
        [](const std::string& p) {
            // Entry and packet header both disagree with each other and the media ends 128 bytes
            // after the packet's start, so only the two packets before it play.
            PatchEntry(p + "i", 2, [](index_entry& e) {
                e.len32 = 0xFFFF;
                e.len22 = 1;
            });
        },
        plays(firstTwo, true));
    // The packet after it is intact but must not play: the run ends at the first entry that cannot
    // be read.
    add("middle entry pointing far past the media's end",
        [](const std::string& p) { PatchEntry(p + "i", 1, [](index_entry& e) { e.off32 = 0xFFFFFFFFu; }); },
        plays(firstOne, true));
    add("last entry pointing just past the media's end",
        [](const std::string& p) {
            const size_t end = ReadFileBytes(p).size();
            // The packets take 64 + 96 + 128 = 288 bytes, so the offset becomes 288 / 32 = 9, the
            // first unit behind the media's last byte.
            PatchEntry(p + "i", 2, [end](index_entry& e) { e.off32 = static_cast<uint32_t>((end - PACKETS) / 32); });
        },
        plays(firstTwo, true));

    // Packets at the buffer's limit: the longest an entry can state plays whole.
    std::vector<uint64_t> longest = firstTwo;
    add("last entry claiming the longest length, media holding it",
        [&](const std::string& p) {
            // The start of the packet is needed below to change its header and to size the media.
            const std::pair<size_t, size_t> at = PacketAt(p + "i", 2);
            PatchEntry(p + "i", 2, [](index_entry& e) {
                e.len32 = 0xFFFF;
                e.len22 = 1;
            });
            Patch(p, [&](Bytes& b) {
                // The length in the packet's header must agree with the entry, or the packet would
                // be refused as in the case of the disagreeing length above.
                psformat::EncodeLength22(LONGEST, &b[at.first + 24]);
                b.resize(at.first + LONGEST, 0);
                // The hash is taken from the enlarged packet, because the builder knows only the
                // 128-byte one.
                longest.push_back(PostedHash(b, at.first, LONGEST));
            });
        },
        [&](const std::string& f) { return plays(longest, false)(f); });
    // Without an index the length code of the packet header counts.
    std::vector<uint64_t> scanLongest = firstTwo;
    add("no index, last length code the longest, media holding it",
        [&](const std::string& p) {
            // The index is read for the packet's position before it is removed.
            const std::pair<size_t, size_t> at = PacketAt(p + "i", 2);
            unlink((p + "i").c_str());
            Patch(p, [&](Bytes& b) {
                psformat::EncodeLength22(LONGEST, &b[at.first + 24]);
                // The 4096 zero bytes behind the packet must not yield a further frame.
                b.resize(at.first + LONGEST + 4096, 0);
                scanLongest.push_back(PostedHash(b, at.first, LONGEST));
            });
        },
        [&](const std::string& f) { return plays(scanLongest, false)(f); });
    add("no index, last length code 0x3FFFFF, more than the buffer holds",
        [](const std::string& p) {
            const std::pair<size_t, size_t> at = PacketAt(p + "i", 2);
            unlink((p + "i").c_str());
            Patch(p, [&](Bytes& b) {
                psformat::EncodeLength22(0x3FFFFF, &b[at.first + 24]);
                // The media holds the whole claimed length, so a short read is not what drops the
                // packet. 0x3FFFFF is 31 bytes more than LONGEST; the packet is left out and the
                // pass still ends without an error.
                b.resize(at.first + 0x400000 + 4096, 0);
            });
        },
        plays(firstTwo, false));
    add("no index, last length code the longest, media short of it",
        [](const std::string& p) {
            const std::pair<size_t, size_t> at = PacketAt(p + "i", 2);
            unlink((p + "i").c_str());
            // The header is seen by the scan, so the packet is listed, and reading it fails at the
            // media's end: the run ends in an error and the recording is opened again.
            Patch(p, [&](Bytes& b) { psformat::EncodeLength22(LONGEST, &b[at.first + 24]); });
        },
        plays(firstTwo, true));

    Run(cases);
}

TEST_F(HostileRecordings, TruncatedAtEvery32ByteBoundaryOfTheFirstPackets)
{
    // The order matters: the values index the kinds array below.
    enum Kind { FINISHED, UNFINISHED, SCAN };
    const fixtures::RecordingBuilder base = Base();
    std::vector<size_t> ends;  // end of each packet in the media
    {
        // An undamaged copy is written only to read the packet positions from its index. The ends
        // come out at PACKETS + 64, + 160 and + 288.
        Write(base, "layout.ps");
        for (size_t n = 0; n < 3; ++n) {
            const std::pair<size_t, size_t> at = PacketAt(dir.file("layout.psi"), n);
            ends.push_back(at.first + at.second);
        }
    }
    const size_t mediaSize = ends.back();

    std::vector<HostileCase> cases;
    auto add = [&](Kind kind, bool cutIndex, size_t cut) {
        const std::string file = "t" + std::to_string(cases.size() + 1) + ".ps";
        // A copy, so that the Unfinished setting of one case does not reach the next.
        fixtures::RecordingBuilder b = base;
        b.Unfinished(kind == UNFINISHED);
        Write(b, file);
        const std::string path = dir.file(file);
        if (kind == SCAN)
            unlink((path + "i").c_str());
        Cut(cutIndex ? path + "i" : path, cut);

        static const char* const kinds[] = {"finished index", "unfinished index", "no index"};
        const std::string what = std::string(kinds[kind]) + ", " + (cutIndex ? "index" : "media") + " cut at " +
                                 std::to_string(cut);
        Expected x;
        if (cutIndex && cut == 0) {
            x = Expected{Opened(file), 1, Hashes(base, 3)};  // an empty index counts as none: the media is scanned
        } else if (cutIndex ? cut < ENTRIES : cut < PACKETS) {
            x = Expected{FailedOpen(file, -4), 2, {}};
        } else if (cutIndex) {
            // Finished or not, an index shorter than it says is recovered and ends where it is cut.
            const size_t entries = std::min<size_t>((cut - ENTRIES) / 32, 3);
            x = Expected{Opened(file), 1, Hashes(base, entries)};
        } else {
            size_t whole = 0, headed = 0;
            for (size_t n = 0; n < 3; ++n) {
                // whole counts the packets that lie entirely before the cut, headed those whose
                // first 32 bytes do. A cut at PACKETS + 96 gives whole = 1 and headed = 2, because
                // the second packet starts at + 64.
                whole += ends[n] <= cut ? 1 : 0;
                headed += (n == 0 ? PACKETS : ends[n - 1]) + 32 <= cut ? 1 : 0;
            }
            // Recovery keeps only wholly present packets; a finished index and the scan
            // list every packet whose header they saw, and the first one cut ends the run.
            const size_t listed = kind == FINISHED ? 3 : kind == UNFINISHED ? whole : headed;
            // A packet listed but not whole ends the run in an error, so "Opened" must appear
            // twice. At PACKETS + 96 that holds for the finished index (3 listed) and the scan
            // (2), not for the unfinished index (1).
            x = Expected{Opened(file), listed > whole ? 2u : 1u, Hashes(base, whole)};
        }
        cases.push_back(HostileCase{what, file, x});
    };

    for (size_t cut : {size_t(0), size_t(8), size_t(16), size_t(21), size_t(1000), PACKETS - 1})
        add(FINISHED, false, cut);
    // Nine cuts per kind, from no packet bytes at all to 32 bytes short of the full 288.
    for (Kind kind : {FINISHED, UNFINISHED, SCAN})
        for (size_t cut = PACKETS; cut < mediaSize; cut += 32)
            add(kind, false, cut);
    for (size_t cut : {size_t(0), size_t(32), size_t(64), size_t(576), ENTRIES - 32})
        add(FINISHED, true, cut);
    // Inclusive at the upper end, so zero, one, two and three entries are each tried.
    for (Kind kind : {FINISHED, UNFINISHED})
        for (size_t cut = ENTRIES; cut <= ENTRIES + 3 * 32; cut += 32)
            add(kind, true, cut);

    // The loops add 6 + 27 + 5 + 8 = 46 cases, well below the limit of device numbers in Run.
    Run(cases);
}

}  // namespace
}  // namespace playback_e2e
