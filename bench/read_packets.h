// Every packet of an open recording read with its bytes, in file order: what the reading
// figures time.
#ifndef CAMREPLAYER_BENCH_READ_PACKETS_H
#define CAMREPLAYER_BENCH_READ_PACKETS_H

#include <cstring>
#include <vector>

#include "psfile.h"

// 0, or the code of the first read that failed.
inline long ReadEveryPacket(CPSFile& f, std::vector<uint8_t>& buf)
{
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    for (unsigned long n = 0; n < total; ++n) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(n);
        p.buffer = buf.data();
        p.length = static_cast<uint32_t>(buf.size());
        const long rc = f.Read(p);
        if (rc != 0)
            return rc;
    }
    return 0;
}

#endif
