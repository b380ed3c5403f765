/*
 * Collects the version output as lines without line ends, which the caller prints. The plug-in
 * line comes from a fresh search of the file system, so it can change between runs of the same
 * build. The TinyXML and Boost numbers are fixed by the headers at build time; a BOOST_VERSION of
 * 107400 reads 1.74.0.
 */
#include "version.h"

#include <boost/version.hpp>
#include <tinyxml.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "build_info.h"
#include "plugin_location.h"

namespace camreplay {

namespace {

// The low two bytes hold the last two parts and the rest the first: 0x3C0364 reads 60.3.100.
std::string AvVersion(unsigned v)
{
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

}  // namespace

std::vector<std::string> VersionLines()
{
    std::vector<std::string> lines;
    lines.push_back("camreplay " CAMREPLAY_VERSION);
    lines.push_back("build: commit " CAMREPLAY_COMMIT " of " CAMREPLAY_COMMIT_DATE);
    lines.push_back(PluginVersionLine());
    // The libav* versions are those loaded now, which may differ from the headers built against.
    lines.push_back("libraries: libavformat " + AvVersion(avformat_version()) + ", libavcodec " +
                    AvVersion(avcodec_version()) + ", TinyXML " + std::to_string(TIXML_MAJOR_VERSION) + "." +
                    std::to_string(TIXML_MINOR_VERSION) + "." + std::to_string(TIXML_PATCH_VERSION) + ", Boost " +
                    std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                    std::to_string(BOOST_VERSION % 100));
    return lines;
}

}  // namespace camreplay
