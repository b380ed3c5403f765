// PLACEHOLDER: replaced by the reader.
#include "psfile.h"
CPSFile::CPSFile() {}
CPSFile::~CPSFile() {}
