// The recording reader on arbitrary index and media bytes, through every open form,
// every read form and every query.
//
// Input: byte 0 selects the open form, bytes 1-4 (little-endian) are the index length
// (0: no index file), bytes 5-20 drive the reads, then the index bytes, then the media.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psfile.h"

namespace {

// Cuts each input into an index and a media part, writes them under a private temporary directory,
// opens the result with CPSFile and runs one series of queries and reads over it.
// LLVMFuzzerInitialize has to set the directory before the first input, and all inputs reuse the
// same file names in it. Reader errors are mostly ignored, because arbitrary bytes may well be
// refused; the explicit aborts are for failed setup, names longer than 32 characters and packet
// lengths beyond the buffer.
std::string g_dir;
// One 4 MiB buffer serves every request that wants bytes, so a read may overwrite what the
// previous one delivered.
std::vector<uint8_t> g_buffer(0x400000);

void Put(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    // An empty part still leaves an empty file behind, since only the write is skipped.
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

PSFILE_PACKET Request(uint16_t channel, uint32_t num, bool withBuffer, uint8_t* motion, uint32_t motionLen)
{
    PSFILE_PACKET p;
    // Without a buffer, the pointer stays null and the length 0.
    memset(&p, 0, sizeof(p));
    p.channel = channel;
    p.num = num;
    if (withBuffer) {
        p.buffer = g_buffer.data();
        p.length = static_cast<uint32_t>(g_buffer.size());
    }
    p.motion = motion;
    p.motion_len = motionLen;
    return p;
}

void Exercise(CPSFile& f, const uint8_t* ops)
{
    uint8_t motion[90];
    PSFILE_HEADER h;
    memset(&h, 0, sizeof(h));
    if (f.FileInfo(h) == 0 && h.name && strlen(h.name) > 32)
        abort();
    PSFILE_PACKET first, last;
    f.PacketTimes(PSFILE_ALL_CHANNELS, first, last);
    f.PacketTimes(40, first, last);
    // Runs one past channel 31, the last that the per-channel reads below use.
    for (unsigned short c = 0; c < 33; ++c) {
        PSFILE_CHANNEL ci;
        memset(&ci, 0, sizeof(ci));
        if (f.ChannelInfo(c, ci) == 0 && ci.name && strlen(ci.name) > 32)
            abort();
        f.PacketTimes(c, first, last);
        f.Count(c);
    }
    const unsigned long clips = f.Clips();
    for (unsigned long i = 0; i < clips && i < 40; ++i) {
        PSClip clip;
        if (f.Clip(i, clip) != 0)
            break;
    }
    f.Size();
    f.IsClipFile();

    // Global order, descriptions then bytes.
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    for (uint32_t n = 0; n < total && n < 48; ++n) {
        // Bit n % 8 of ops[0] decides whether bytes are requested: 0x05 gives packets 0, 2, 8 and
        // 10 a buffer. The motion length stays within 0 to 90, the size of the array.
        PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, n, (ops[0] >> n % 8) & 1, motion, ops[1] % 91);
        if (f.Read(p) == 0 && p.buffer && p.length > g_buffer.size())
            abort();
    }
    // Packet numbers start at 0, so this one lies just past the end.
    PSFILE_PACKET far = Request(PSFILE_ALL_CHANNELS, static_cast<uint32_t>(total), true, nullptr, 0);
    f.Read(far);
    // The same descriptions' times in blocks, from a point the input chooses.
    SPSEntryTime times[64];
    const unsigned long from = total ? ops[2] % total : 0;
    // The count is limited both by the entries left and by the array: with total 100 and ops[2]
    // 250, it asks for 50 entries from 50. An empty recording asks for none.
    f.EntryTimes(from, std::min<unsigned long>(total - from, 64), times);
    f.EntryTimes(total, 1, times);

    // Per channel: forward, back, and jumps the input chooses.
    for (unsigned short c = 0; c < 32; ++c) {
        const unsigned long count = f.Count(c);
        if (count == 0)
            continue;
        for (uint32_t n = 0; n < count && n < 12; ++n) {
            PSFILE_PACKET p = Request(c, n, n % 3 == 0, motion, sizeof(motion));
            f.Read(p);
        }
        // Starts at 11 whatever the count is, so a channel of 5 packets is first asked for 11 down
        // to 5, which it lacks.
        for (uint32_t n = 12; n-- > 0;) {
            PSFILE_PACKET p = Request(c, n, false, nullptr, 0);
            f.Read(p);
        }
        for (int j = 2; j < 6; ++j) {
            // The remainder reaches count + 1, so jumps can also land on the two numbers past the
            // end.
            PSFILE_PACKET p = Request(c, ops[j] % (count + 2), ops[j] & 1, motion, 9);
            f.Read(p);
        }
    }

    // Merged reads over lists the input chooses (repeats and numbers above 31 included).
    for (int k = 0; k < 3; ++k) {
        unsigned short list[33];
        const unsigned long n = 1 + ops[6 + k] % 33;
        for (unsigned long i = 0; i < n; ++i)
            list[i] = static_cast<unsigned short>(ops[(6 + k + i) % 16] % 36);
        const unsigned long count = f.Count(n, list);
        for (uint32_t num = 0; num < count + 1 && num < 24; ++num) {
            // The second round walks backwards, starting one past the last merged packet.
            const uint32_t at = k == 1 ? static_cast<uint32_t>(count - num) : num;
            PSFILE_PACKET p = Request(0, at, (num & 3) == 0, motion, sizeof(motion));
            f.Read(p, n, list);
        }
        PSFILE_PACKET p = Request(0, ops[9 + k], true, nullptr, 0);
        f.Read(p, n, list);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/camreplayer-fuzz-XXXXXX";
    if (!mkdtemp(&templ[0]))
        abort();
    g_dir = templ;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The second pass shifts ops by one and indexes up to 15, which reaches data[21]; hence at
    // least 22 bytes.
    if (size < 22)
        return 0;
    const uint8_t mode = data[0];
    // The top byte is widened before its shift, as shifting it as an int could overflow into the
    // sign.
    uint32_t indexLen = static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
                        (static_cast<uint32_t>(data[4]) << 24);
    const uint8_t* ops = data + 5;
    const uint8_t* rest = data + 21;
    const size_t restLen = size - 21;
    if (indexLen > restLen)
        indexLen = static_cast<uint32_t>(restLen);
    const uint8_t* index = rest;
    const uint8_t* media = rest + indexLen;
    const size_t mediaLen = restLen - indexLen;
    const bool hasIndex = indexLen > 0;

    const std::string path = g_dir + "/rec.ps";
    const std::string indexPath = path + "i";
    // Removes the index left by an earlier input, which would otherwise sit beside a recording
    // meant to have none.
    unlink(indexPath.c_str());
    CPSFile f;
    switch (mode % 4) {
    case 0:  // by path
        Put(path, media, mediaLen);
        if (hasIndex)
            Put(indexPath, index, indexLen);
        f.Open(path.c_str());
        break;
    case 1: {  // from a descriptor and a stream
        Put(path, media, mediaLen);
        if (hasIndex)
            Put(indexPath, index, indexLen);
        const int fd = open(path.c_str(), O_RDONLY);
        FILE* psi = hasIndex ? fopen(indexPath.c_str(), "rb") : nullptr;
        if (f.Open(fd, psi, 0, 0) != 0 && fd < 0 && psi)
            fclose(psi);
        break;
    }
    default: {  // embedded behind a few bytes, index first (or media first)
        const size_t pad = 1 + mode % 61;
        std::vector<uint8_t> packed(pad, 0x7F);
        const bool indexFirst = mode % 4 == 2;
        const uint8_t* a = indexFirst ? index : media;
        const size_t aLen = indexFirst ? indexLen : mediaLen;
        const uint8_t* b = indexFirst ? media : index;
        const size_t bLen = indexFirst ? mediaLen : indexLen;
        packed.insert(packed.end(), a, a + aLen);
        packed.insert(packed.end(), b, b + bLen);
        Put(path, packed.data(), packed.size());
        // For example, mode 2 gives a pad of 3; with a 10-byte index, the index starts at 3 and
        // the media at 13.
        const long long nIndex = indexFirst ? pad : pad + mediaLen;
        const long long nMedia = indexFirst ? pad + indexLen : pad;
        f.Open(path.c_str(), nMedia, nIndex);
        break;
    }
    }
    Exercise(f, ops);
    // A second pass over the same object after the reads above moved its cursors.
    if (mode & 0x80)
        Exercise(f, ops + 1);
    f.Close();
    // Queries and reads on a closed object must also return without crashing.
    Exercise(f, ops);
    return 0;
}
