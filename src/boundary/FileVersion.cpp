/*
 * Supplies the version text as a string literal, valid throughout.
 */
#include "FileVersion.h"

namespace ox {
const char* GetVersion() { return "9.7.0.0"; }
}
