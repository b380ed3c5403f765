#ifndef CAMREPLAYER_PORTABILITY_H
#define CAMREPLAYER_PORTABILITY_H

#include <cstdint>

extern "C" {
// Range-checked decimal conversions; 0 on failure with the reason in *err.
int strtoint32(const char* input, int* err);
uint32_t StrToUint32(const char* input, int* err);
}

#endif
