// Packs a recording behind an executable in one file: the executable, an
// 80-byte location record, the index file, an optional third file, the media.
#ifndef CAMREPLAYER_PSEXECREATOR_H
#define CAMREPLAYER_PSEXECREATOR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef struct tagPSSingleBin {
    uint32_t psiIndex;
    uint32_t psiSize;
    uint32_t psIndex;
    uint32_t psSize;
    uint32_t posIndex;
    uint32_t posSize;
} PSSingleBin;

// Multi-byte fields are little-endian on disk; use EncodeSingleBinEx/DecodeSingleBinEx.
typedef struct tagPSSingleBinEx {
    PSSingleBin psSingleBin;
    uint32_t size;
    uint32_t padding;
    int64_t psiIndex;
    int64_t psiSize;
    int64_t psIndex;
    int64_t psSize;
    int64_t posIndex;
    int64_t posSize;

    void ToSingleBin(PSSingleBin& bin) const;
    void FromSingleBin(const PSSingleBin& bin);
} PSSingleBinEx;

static_assert(sizeof(PSSingleBin) == 24, "PSSingleBin size");
static_assert(sizeof(PSSingleBinEx) == 80, "PSSingleBinEx size");
static_assert(offsetof(PSSingleBinEx, size) == 24, "PSSingleBinEx.size");
static_assert(offsetof(PSSingleBinEx, psiIndex) == 32, "PSSingleBinEx.psiIndex");
static_assert(offsetof(PSSingleBinEx, psiSize) == 40, "PSSingleBinEx.psiSize");
static_assert(offsetof(PSSingleBinEx, psIndex) == 48, "PSSingleBinEx.psIndex");
static_assert(offsetof(PSSingleBinEx, psSize) == 56, "PSSingleBinEx.psSize");
static_assert(offsetof(PSSingleBinEx, posIndex) == 64, "PSSingleBinEx.posIndex");
static_assert(offsetof(PSSingleBinEx, posSize) == 72, "PSSingleBinEx.posSize");

const size_t PS_SINGLE_BIN_EX_SIZE = 80;
void EncodeSingleBinEx(const PSSingleBinEx& rec, uint8_t out[80]);
bool DecodeSingleBinEx(const uint8_t in[80], PSSingleBinEx& rec);
// Finds the location record of a packed file; false when it holds none.
bool FindSingleBinEx(const char* path, PSSingleBinEx& rec);

class CPSExeCreator {
public:
    CPSExeCreator(FILE* exeFile, FILE* psFile, FILE* psiFile, FILE* posFile);
    ~CPSExeCreator();
    void Close();
    int BuildExecutable(FILE* outFile);
    static long long Ftell(FILE* stream);
    static bool Append(FILE* firstfile, FILE* secondfile);

private:
    CPSExeCreator(const CPSExeCreator&);
    CPSExeCreator& operator=(const CPSExeCreator&);

    FILE* m_exeFile;
    FILE* m_psFile;
    FILE* m_psiFile;
    FILE* m_posFile;
};

#endif
