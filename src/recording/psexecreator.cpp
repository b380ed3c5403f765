// PLACEHOLDER until the single-file export lands.
#include "psexecreator.h"

bool FindSingleBinEx(const char*, PSSingleBinEx&) { return false; }
