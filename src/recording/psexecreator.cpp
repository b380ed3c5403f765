// The single-file export: an executable, the location record, the index file, an
// optional third file and the media file, back to back.
#include "psexecreator.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Both the record's length on disk and the value its size field must hold, by which
// FindSingleBinEx recognises it.
const uint32_t RECORD_SIZE = 80;
// Just under 3.75 GiB, so that each offset and size in a file built here also fits the record's
// 32-bit fields.
const long long MAX_OUTPUT_SIZE = 0xEFFFFFFFLL;
// The location record follows the executable; executables beyond this are not searched.
const long long MAX_EXECUTABLE_SEARCH = 512LL << 20;

// Values too large for 32 bits saturate at 0xFFFFFFFF. A negative one wraps instead: -1 also
// becomes 0xFFFFFFFF, which FromSingleBin turns back into -1 for posIndex.
uint32_t Clamp32(int64_t v) { return v <= 0xFFFFFFFFLL ? static_cast<uint32_t>(v) : 0xFFFFFFFFu; }

void PutLE32(uint8_t* p, uint32_t v)
{
    // Shifting makes the result independent of the host's byte order: 0x01020304 is stored as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p)
{
    uint32_t v = 0;
    // Starts at the highest byte, since each step shifts the earlier ones up.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
int64_t GetLE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// The size of a stream, which is left at its start; 0 for none, -1 when it cannot be measured.
long long StreamSize(FILE* f)
{
    if (!f)
        return 0;
    if (fseeko64(f, 0, SEEK_END) != 0)
        return -1;
    const long long size = ftello64(f);
    if (fseeko64(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

// Whether a decoded record places its parts consistently in a file of fileSize bytes with the record at recordPos.
// The fields come from the file: each is bounded by the file before it takes part in a sum.
bool Plausible(const PSSingleBinEx& r, long long recordPos, long long fileSize)
{
    // The order of the tests matters: psIndex is held between psiIndex and fileSize before the
    // subtractions use it, so none can overflow. For a record at 1000 in a file of 5000 bytes,
    // psiIndex must be 1080; an index of 320 bytes then puts psIndex at 1400 and psSize must be
    // 3600.
    if (r.psiIndex != recordPos + RECORD_SIZE || r.psiSize < 0 || r.psSize < 0 || r.psIndex < r.psiIndex ||
        r.psIndex > fileSize || r.psiSize > r.psIndex - r.psiIndex || r.psSize != fileSize - r.psIndex)
        return false;
    // Two zeros mean there is no third file, and the index must end exactly where the media
    // starts. Otherwise the third file must fill the space between them without a gap.
    if (r.posIndex == 0 && r.posSize == 0) {
        if (r.psiIndex + r.psiSize != r.psIndex)
            return false;
    } else if (r.posIndex != r.psiIndex + r.psiSize || r.posSize < 0 || r.posSize != r.psIndex - r.posIndex) {
        return false;
    }
    // The 32-bit copy must be what the wide fields would give, which weeds out bytes that resemble
    // a record by chance. PSSingleBin has no padding bytes, so memcmp compares values only.
    PSSingleBin bin;
    r.ToSingleBin(bin);
    return memcmp(&bin, &r.psSingleBin, sizeof(bin)) == 0;
}

}  // namespace

void PSSingleBinEx::ToSingleBin(PSSingleBin& bin) const
{
    bin.psiIndex = Clamp32(psiIndex);
    bin.psiSize = Clamp32(psiSize);
    bin.psIndex = Clamp32(psIndex);
    bin.psSize = Clamp32(psSize);
    bin.posIndex = Clamp32(posIndex);
    bin.posSize = Clamp32(posSize);
}

// Only posIndex has a -1 to restore; the others are widened as unsigned, so a saturated value
// stays 0xFFFFFFFF. The size, padding and psSingleBin fields are left alone.
void PSSingleBinEx::FromSingleBin(const PSSingleBin& bin)
{
    psiIndex = bin.psiIndex;
    psiSize = bin.psiSize;
    psIndex = bin.psIndex;
    psSize = bin.psSize;
    posIndex = bin.posIndex == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(bin.posIndex);
    posSize = bin.posSize;
}

// Writes field by field rather than copying the struct, which fixes the byte order on disk.
// psSingleBin is written as it stands, so ToSingleBin has to fill it beforehand.
void EncodeSingleBinEx(const PSSingleBinEx& rec, uint8_t out[80])
{
    const PSSingleBin& b = rec.psSingleBin;
    PutLE32(out + 0, b.psiIndex);
    PutLE32(out + 4, b.psiSize);
    PutLE32(out + 8, b.psIndex);
    PutLE32(out + 12, b.psSize);
    PutLE32(out + 16, b.posIndex);
    PutLE32(out + 20, b.posSize);
    PutLE32(out + 24, rec.size);
    PutLE32(out + 28, rec.padding);
    PutLE64(out + 32, static_cast<uint64_t>(rec.psiIndex));
    PutLE64(out + 40, static_cast<uint64_t>(rec.psiSize));
    PutLE64(out + 48, static_cast<uint64_t>(rec.psIndex));
    PutLE64(out + 56, static_cast<uint64_t>(rec.psSize));
    PutLE64(out + 64, static_cast<uint64_t>(rec.posIndex));
    PutLE64(out + 72, static_cast<uint64_t>(rec.posSize));
}

// Fills rec even when it returns false, so a caller that must keep its old value decodes into a
// temporary, as FindSingleBinEx does.
bool DecodeSingleBinEx(const uint8_t in[80], PSSingleBinEx& rec)
{
    PSSingleBin& b = rec.psSingleBin;
    b.psiIndex = GetLE32(in + 0);
    b.psiSize = GetLE32(in + 4);
    b.psIndex = GetLE32(in + 8);
    b.psSize = GetLE32(in + 12);
    b.posIndex = GetLE32(in + 16);
    b.posSize = GetLE32(in + 20);
    rec.size = GetLE32(in + 24);
    rec.padding = GetLE32(in + 28);
    rec.psiIndex = GetLE64(in + 32);
    rec.psiSize = GetLE64(in + 40);
    rec.psIndex = GetLE64(in + 48);
    rec.psSize = GetLE64(in + 56);
    rec.posIndex = GetLE64(in + 64);
    rec.posSize = GetLE64(in + 72);
    return rec.size == RECORD_SIZE && rec.padding == 0;
}

// Tries each byte offset from the start of the file and takes the first record that passes
// Plausible. rec is written only on success.
bool FindSingleBinEx(const char* path, PSSingleBinEx& rec)
{
    if (!path)
        return false;
    // Without waiting: a named pipe is refused below rather than waited on.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const long long fileSize = st.st_size;
    // The extra record length lets a record that starts exactly at the search limit still be read
    // whole.
    const long long limit = std::min(fileSize, MAX_EXECUTABLE_SEARCH + RECORD_SIZE);
    // Chunks overlap by a record's length so that no record straddles two unseen.
    const size_t chunk = 1 << 20;
    std::vector<uint8_t> buf(chunk + RECORD_SIZE);
    bool found = false;
    for (long long base = 0; base + RECORD_SIZE <= limit && !found; base += chunk) {
        // Each round advances by 1048576 bytes but reads 79 more, so a record starting at the
        // chunk's last byte is complete in the buffer. One starting a byte later belongs to the
        // next round, hence the test i < chunk below.
        const size_t want = static_cast<size_t>(std::min<long long>(chunk + RECORD_SIZE - 1, limit - base));
        size_t have = 0;
        while (have < want) {
            const ssize_t n = pread(fd, buf.data() + have, want - have, base + static_cast<long long>(have));
            // pread may deliver less than asked, so the loop goes on until end of file or an
            // error. Whatever arrived is still searched before the outer loop stops.
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        for (size_t i = 0; i + RECORD_SIZE <= have && i < chunk; ++i) {
            // size 80 and padding 0 at offsets 24-31 of the record.
            const uint8_t* p = buf.data() + i;
            // A cheap test on the raw bytes before the full decode. The | operators bind tighter
            // than ||, so a nonzero value in any of the seven bytes after the first rejects the
            // offset.
            if (p[24] != RECORD_SIZE || p[25] | p[26] | p[27] | p[28] | p[29] | p[30] | p[31])
                continue;
            PSSingleBinEx cand;
            if (DecodeSingleBinEx(p, cand) && Plausible(cand, base + static_cast<long long>(i), fileSize)) {
                rec = cand;
                found = true;
                break;
            }
        }
        if (have < want)
            break;
    }
    close(fd);
    return found;
}

// Takes over the streams: Close or the destructor closes them, so the four must be distinct and
// the caller must not close them. posFile may be null; BuildExecutable fails if one of the others
// is.
CPSExeCreator::CPSExeCreator(FILE* exeFile, FILE* psFile, FILE* psiFile, FILE* posFile)
    : m_exeFile(exeFile), m_psFile(psFile), m_psiFile(psiFile), m_posFile(posFile)
{
}

CPSExeCreator::~CPSExeCreator() { Close(); }

void CPSExeCreator::Close()
{
    FILE** streams[] = {&m_exeFile, &m_psFile, &m_psiFile, &m_posFile};
    for (FILE** f : streams) {
        if (*f) {
            // Clearing the pointer afterwards keeps the destructor from closing a stream again
            // after an explicit Close.
            fclose(*f);
            *f = nullptr;
        }
    }
}

long long CPSExeCreator::Ftell(FILE* stream) { return ftello64(stream); }

// Copies secondfile from its beginning to wherever firstfile stands, without moving firstfile
// first. An empty secondfile succeeds and adds nothing.
bool CPSExeCreator::Append(FILE* firstfile, FILE* secondfile)
{
    if (!firstfile || !secondfile)
        return false;
    if (fseeko64(secondfile, 0, SEEK_SET) != 0)
        return false;
    char buf[4096];
    for (;;) {
        const size_t n = fread(buf, 1, sizeof(buf), secondfile);
        if (n > 0 && fwrite(buf, 1, n, firstfile) < n)
            return false;
        // A short read means either the end or an error; ferror below tells them apart.
        if (n < sizeof(buf))
            break;
    }
    // Errors of a buffered output surface when it is flushed.
    return !ferror(secondfile) && fflush(firstfile) == 0;
}

// Returns 0, or -1 for a null or oversized output, -2 for the executable, -3 for the index, -4 for
// the third file, -5 for the media and -6 for the record or the final close. With -1 outFile is
// left open for the caller; with any other result it has been closed.
int CPSExeCreator::BuildExecutable(FILE* outFile)
{
    if (!outFile)
        return -1;
    PSSingleBinEx singleBin;
    memset(&singleBin, 0, sizeof(singleBin));
    singleBin.size = RECORD_SIZE;

    const long long sizes[] = {StreamSize(m_exeFile), StreamSize(m_psiFile), StreamSize(m_posFile),
                               StreamSize(m_psFile)};
    long long resultingFileSize = 0;
    // Absent streams (0) and unmeasurable ones (-1) add nothing to the sum.
    for (long long s : sizes)
        resultingFileSize += s > 0 ? s : 0;
    if (resultingFileSize + RECORD_SIZE > MAX_OUTPUT_SIZE)
        return -1;

    if (!Append(outFile, m_exeFile)) {
        fclose(outFile);
        return -2;
    }
    uint8_t bytes[RECORD_SIZE];
    // Only size is set so far. This first record reserves the 80 bytes; the real offsets are known
    // once the parts have been copied, and it is then overwritten in place.
    EncodeSingleBinEx(singleBin, bytes);
    long long offset = -1;
    if (fseeko64(outFile, 0, SEEK_END) == 0)
        offset = Ftell(outFile);
    if (offset < 0 || fwrite(bytes, 1, sizeof(bytes), outFile) != sizeof(bytes)) {
        fclose(outFile);
        return -6;
    }

    // Positions are taken from the output as it grows: after an executable of 1000 bytes the
    // record sits at 1000 and psiIndex is 1080. An index of 320 bytes gives endPos 1400 and
    // psiSize 320.
    singleBin.psiIndex = Ftell(outFile);
    if (!Append(outFile, m_psiFile)) {
        fclose(outFile);
        return -3;
    }
    long long endPos = Ftell(outFile);
    singleBin.psiSize = endPos - singleBin.psiIndex;
    // Without a third file posIndex and posSize keep the zeros from memset, which Plausible reads
    // as none.
    if (m_posFile) {
        singleBin.posIndex = endPos;
        if (!Append(outFile, m_posFile)) {
            fclose(outFile);
            return -4;
        }
        endPos = Ftell(outFile);
        singleBin.posSize = endPos - singleBin.posIndex;
    }
    singleBin.psIndex = endPos;
    if (!Append(outFile, m_psFile)) {
        fclose(outFile);
        return -5;
    }
    singleBin.psSize = Ftell(outFile) - singleBin.psIndex;

    // Has to wait until all six wide fields are final, because Plausible rejects a record whose
    // two halves disagree.
    singleBin.ToSingleBin(singleBin.psSingleBin);
    EncodeSingleBinEx(singleBin, bytes);
    // An output whose record could not be rewritten is not readable as a packed recording.
    const bool recordWritten = fseeko64(outFile, offset, SEEK_SET) == 0 &&
                               fwrite(bytes, 1, sizeof(bytes), outFile) == sizeof(bytes) && fflush(outFile) == 0;
    // Closed on its own line so that it happens even when the rewrite failed; a failing close also
    // spoils the result.
    const bool closed = fclose(outFile) == 0;
    return recordWritten && closed ? 0 : -6;
}
