// What the fuzz targets share: a property that failed names itself before the
// abort that libFuzzer reports.
#ifndef CAMREPLAYER_FUZZ_CHECK_H
#define CAMREPLAYER_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define Check(condition)                                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

#endif
