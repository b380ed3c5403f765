// The 80-byte location record of a packed recording: its byte codec and the 32-bit
// conversions round trip, and a file made of an executable, the record, an index,
// an optional third file and a media part is searched for the record and, when
// one is found, opened at its offsets and read.
//
// Input: byte 0 the executable's length in units of 5 bytes; byte 1 a mask of the
// record fields set to agree with the file (bit 0 psiIndex, 1 psiSize, 2 psIndex,
// 3 psSize, 4 posIndex and posSize, 5 size and padding, 6 the 32-bit part, 7 a third
// file is present); bytes 2-3 the index length, 4-5 the third file's length
// (little-endian); bytes 6-85 the record; then the index, the third file, the media.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "psexecreator.h"
#include "psfile.h"

namespace {

std::string g_dir;
std::vector<uint8_t> g_buffer(0x400000);

void CheckCodec(const uint8_t in[80])
{
    PSSingleBinEx rec;
    const bool valid = DecodeSingleBinEx(in, rec);
    Check(valid == (rec.size == 80 && rec.padding == 0));
    uint8_t out[80];
    EncodeSingleBinEx(rec, out);
    Check(memcmp(in, out, 80) == 0);

    // 64 to 32 bits and back: values that fit come back, the rest read 0xFFFFFFFF,
    // and a second trip changes nothing.
    PSSingleBin bin;
    rec.ToSingleBin(bin);
    const int64_t wide[6] = {rec.psiIndex, rec.psiSize, rec.psIndex, rec.psSize, rec.posIndex, rec.posSize};
    const uint32_t narrow[6] = {bin.psiIndex, bin.psiSize, bin.psIndex, bin.psSize, bin.posIndex, bin.posSize};
    for (int i = 0; i < 6; ++i)
        Check(narrow[i] == (wide[i] <= 0xFFFFFFFFll ? static_cast<uint32_t>(wide[i]) : 0xFFFFFFFFu));
    PSSingleBinEx back = rec;
    back.FromSingleBin(bin);
    Check(back.size == rec.size && back.padding == rec.padding);
    const int64_t returned[6] = {back.psiIndex, back.psiSize, back.psIndex, back.psSize, back.posIndex, back.posSize};
    for (int i = 0; i < 6; ++i) {
        if (i == 4 && narrow[i] == 0xFFFFFFFFu)
            Check(returned[i] == -1);
        else
            Check(returned[i] == static_cast<int64_t>(narrow[i]));
        if (wide[i] >= 0 && wide[i] < 0xFFFFFFFFll)
            Check(returned[i] == wide[i]);
    }
    PSSingleBin again;
    back.ToSingleBin(again);
    Check(memcmp(&again, &bin, sizeof(bin)) == 0);
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    fclose(f);
}

void ReadSome(CPSFile& f)
{
    PSFILE_HEADER h;
    memset(&h, 0, sizeof(h));
    f.FileInfo(h);
    for (unsigned short c = 0; c < 32; ++c) {
        PSFILE_CHANNEL ci;
        memset(&ci, 0, sizeof(ci));
        f.ChannelInfo(c, ci);
    }
    PSFILE_PACKET first, last;
    f.PacketTimes(PSFILE_ALL_CHANNELS, first, last);
    PSClip clip;
    f.Clip(0, clip);
    f.Size();
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    for (uint32_t n = 0; n < total && n < 16; ++n) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = n;
        p.buffer = g_buffer.data();
        p.length = static_cast<uint32_t>(g_buffer.size());
        if (f.Read(p) == 0)
            Check(p.length <= g_buffer.size());
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(n % 32);
        p.num = 0;
        f.Read(p);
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
    if (size < 86)
        return 0;
    CheckCodec(data + 6);

    const size_t exeLen = size_t(data[0]) * 5;
    const uint8_t mask = data[1];
    const uint8_t* rest = data + 86;
    const size_t restLen = size - 86;
    size_t indexLen = data[2] | (data[3] << 8);
    if (indexLen > restLen)
        indexLen = restLen;
    size_t posLen = (mask & 0x80) ? size_t(data[4] | (data[5] << 8)) : 0;
    if (posLen > restLen - indexLen)
        posLen = restLen - indexLen;
    const size_t mediaLen = restLen - indexLen - posLen;

    PSSingleBinEx rec;
    DecodeSingleBinEx(data + 6, rec);
    const int64_t recordAt = static_cast<int64_t>(exeLen);
    if (mask & 0x01)
        rec.psiIndex = recordAt + 80;
    if (mask & 0x02)
        rec.psiSize = static_cast<int64_t>(indexLen);
    if (mask & 0x04)
        rec.psIndex = recordAt + 80 + static_cast<int64_t>(indexLen + posLen);
    if (mask & 0x08)
        rec.psSize = static_cast<int64_t>(mediaLen);
    if (mask & 0x10) {
        rec.posIndex = posLen ? recordAt + 80 + static_cast<int64_t>(indexLen) : 0;
        rec.posSize = static_cast<int64_t>(posLen);
    }
    if (mask & 0x20) {
        rec.size = 80;
        rec.padding = 0;
    }
    if (mask & 0x40)
        rec.ToSingleBin(rec.psSingleBin);

    // The executable's bytes hold nothing that looks like a record.
    std::vector<uint8_t> file(exeLen, 0xCC);
    uint8_t bytes[80];
    EncodeSingleBinEx(rec, bytes);
    file.insert(file.end(), bytes, bytes + 80);
    file.insert(file.end(), rest, rest + restLen);
    const std::string path = g_dir + "/packed.bin";
    Put(path, file);

    PSSingleBinEx found;
    const bool agrees = (mask & 0x7F) == 0x7F;
    if (!FindSingleBinEx(path.c_str(), found)) {
        // A record that agrees with the file in every field is found.
        Check(!agrees);
        return 0;
    }
    // Whatever was found places its parts inside the file, one after the other.
    const int64_t fileSize = static_cast<int64_t>(file.size());
    Check(found.size == 80 && found.padding == 0);
    Check(found.psiIndex >= 80 && found.psiSize >= 0 && found.psSize >= 0);
    Check(found.psiIndex <= found.psIndex && found.psIndex <= fileSize && found.psSize == fileSize - found.psIndex);
    Check(found.psiSize <= found.psIndex - found.psiIndex);
    if (agrees)
        Check(memcmp(&found, &rec, sizeof(rec)) == 0);

    CPSFile f;
    if (f.Open(path.c_str(), found.psIndex, found.psiIndex) == 0)
        ReadSome(f);
    f.Close();
    ReadSome(f);
    return 0;
}
