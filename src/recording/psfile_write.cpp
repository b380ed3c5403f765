// PLACEHOLDER until the writer lands: every write operation refuses.
#include "psfile.h"

long CPSFile::Open(const char*, PSFILE_HEADER&, unsigned long, PSFILE_CHANNEL*, long) { return PSFILE_EINVAL; }
long CPSFile::Open(int, FILE*, PSFILE_HEADER&, unsigned long, PSFILE_CHANNEL*) { return PSFILE_EINVAL; }
long CPSFile::Write(const void*, unsigned long) { return PSFILE_EINVAL; }
long CPSFile::Write(const PSFILE_PACKET&) { return PSFILE_EINVAL; }
long CPSFile::WriteIndex(unsigned char*, unsigned long, long long) { return PSFILE_EINVAL; }
int CPSFile::OpenWithAlloc(const char*, long) { return -1; }
FILE* CPSFile::FOpenWithAlloc(const char*, long) { return nullptr; }
void CPSFile::CloseWriter() {}
