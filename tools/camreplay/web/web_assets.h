// The web view's page, styles, script and chart library, embedded at build time
// (the table is generated from tools/camreplay/web by cmake/embed_web.cmake).
#ifndef CAMREPLAY_WEB_ASSETS_H
#define CAMREPLAY_WEB_ASSETS_H

#include <cstddef>
#include <string>

namespace camreplay {

struct SWebAsset {
    const char* path;          // as requested: "/index.html"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The asset served at path, or null.
const SWebAsset* FindWebAsset(const std::string& path);

}  // namespace camreplay

#endif
