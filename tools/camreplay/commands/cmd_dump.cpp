// camreplay dump: one line per packet, in global order or along one channel.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "media_time.h"
#include "recording_open.h"

namespace camreplay {
namespace {

// Prints the packets of one recording, a line for each, as aligned text or as JSON. The registrar
// at the end ties the command line to a DumpArgs, and the callback hands that to RunDump once
// parsing is done. RunDump opens the recording, asks how many packets the chosen channel has, then
// reads them by number into buffers that it reuses for the whole run. A failed open or read ends
// the run through CCommandOutput::Fail; lines already printed stay printed.
struct DumpArgs {
    std::string file;
    // Any negative value selects all channels in RunDump. The option accepts only 0-31, so -1
    // means that --channel was not given.
    int channel = -1;
    unsigned long from = 0;
    // Negative means no limit, while 0 is a real limit that prints nothing.
    long long count = -1;
    bool json = false;
};

const uint32_t MOTION_CAPACITY = 87;  // 29 records, the most a packet holds

// Writes two lowercase digits per byte, high half first: the byte 0x3A becomes "3a". With n == 0
// the result is empty, which RunDump uses to leave out the motion column.
std::string HexBytes(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

int RunDump(const DumpArgs& a, CCommandOutput& out)
{
    CPSFile f;
    SOpenedRecording how;
    const long rc = OpenForInspection(a.file, f, how);
    if (rc != PSFILE_OK)
        return out.Fail(EXIT_FAILURE_WORK, OpenFailureText(a.file, rc, how));
    const uint16_t channel = a.channel < 0 ? PSFILE_ALL_CHANNELS : static_cast<uint16_t>(a.channel);
    // Counted for the same channel that Read gets, so n and total number the same packets. A
    // --from at or past the total prints nothing and still returns EXIT_OK.
    const unsigned long total = f.Count(channel);
    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    uint8_t motion[MOTION_CAPACITY];
    unsigned long shown = 0;
    // The cast of count is reached only when it is not negative. With 105 packets, --from 100
    // --count 10 prints 100 to 104 and stops at the total.
    for (unsigned long n = a.from; n < total && (a.count < 0 || shown < static_cast<unsigned long>(a.count));
         ++n, ++shown) {
        PSFILE_PACKET p;
        // The request is rebuilt for each packet because Read also answers in it: length and
        // motion_len go in as buffer sizes and are used afterwards as the packet's own sizes. A
        // kept struct would offer the next read only the last packet's length.
        memset(&p, 0, sizeof(p));
        p.channel = channel;
        p.num = static_cast<uint32_t>(n);
        p.buffer = buffer.data();
        p.length = static_cast<uint32_t>(buffer.size());
        p.motion = motion;
        p.motion_len = sizeof(motion);
        const long r = f.Read(p);
        if (r != PSFILE_OK)
            return out.Fail(EXIT_FAILURE_WORK,
                            "cannot read packet " + std::to_string(n) + " of " + a.file + ": " + PsErrorText(r), r);
        uint32_t payloadOffset = 0;
        PesPayloadOffset(buffer.data(), p.length, &payloadOffset);
        // A packet of 1000 bytes whose payload starts at 20 has 980 payload bytes. The offset
        // starts at 0, which stands for the whole packet.
        const uint32_t payloadLength = p.length - payloadOffset;
        const std::string motionHex = HexBytes(motion, p.motion_len);
        if (a.json) {
            // A stream of records: one object per line, each with the schema's version.
            const nlohmann::ordered_json j = {
                {"schema_version", JSON_SCHEMA_VERSION}, {"at", CCommandOutput::IsoTime(PacketUtcMs(p))},
                {"channel", p.channel},   {"type", p.type},       {"length", p.length},
                {"gopsize", p.gopsize},   {"year", p.year},       {"month", p.month},
                {"day", p.day},           {"hour", p.hour},       {"minute", p.minute},
                {"second", p.second},     {"milliseconds", p.milliseconds},
                {"time", p.time},         {"num", p.num},         {"input", p.input},
                {"flags", p.flags},       {"encoder", p.encoder}, {"date", p.date},
                {"motion", motionHex},    {"payload_offset", payloadOffset},
                {"payload_length", payloadLength}};
            // dump() without an indent puts no line break inside the object, so readers can split
            // the output at newlines.
            std::cout << j.dump() << "\n";
        } else {
            printf("%8u  ch %2u  %s  type %u  gop %3u  len %7u  payload %7u  in %2u  enc %u  flags 0x%02X%s%s\n",
                   p.num, unsigned(p.channel), PacketTimeText(p).c_str(), unsigned(p.type), unsigned(p.gopsize),
                   p.length, payloadLength, unsigned(p.input), unsigned(p.encoder), unsigned(p.flags),
                   motionHex.empty() ? "" : "  motion ", motionHex.c_str());
        }
    }
    return EXIT_OK;
}

// The options keep pointers into args and are filled in after this lambda has returned. The
// callback's copy of the shared_ptr keeps the struct alive until then.
const Registrar registrar("dump", 30, [](CLI::App& app, int* exitCode) {
    auto args = std::make_shared<DumpArgs>();
    CLI::App* cmd = AddCommand(app, "dump", "List a recording's packets, one line each",
        "Without --channel the packets come in file order and NUM counts all packets; with it NUM\n"
        "counts that channel's packets. --json prints one JSON object per line and packet, with\n"
        "schema_version, at (the packet's time, ISO-8601 UTC), the reader's fields, motion (hex of\n"
        "the 3-byte records), payload_offset and payload_length.\n\n"
        "Examples:\n"
        "  camreplay dump lobby.ps --count 10\n"
        "  camreplay dump lobby.ps --channel 16 --from 100 --json");
    cmd->add_option("FILE", args->file, "Recording to list")->required();
    cmd->add_option("--channel", args->channel, "Only this channel, 0-31")->type_name("N")->check(WholeNumber(0, 31));
    cmd->add_option("--from", args->from, "First packet number (default 0)")
        ->type_name("NUM")
        ->check(WholeNumber(0, 0xFFFFFFFFLL));
    cmd->add_option("--count", args->count, "At most this many packets")
        ->type_name("N")
        ->check(WholeNumber(0, 0xFFFFFFFFLL));
    AddJsonFlag(cmd, &args->json)->description("One JSON object per packet, one per line");
    cmd->callback([args, exitCode]() {
        CCommandOutput out("dump", args->json);
        *exitCode = RunDump(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
