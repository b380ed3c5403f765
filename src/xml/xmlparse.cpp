#include "xmlparse.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <tinyxml.h>

namespace ox {

const char* const XML_DEPTH_ERROR = "Elements nested too deeply (exceeds the configured maximum parse depth).";
const char* const XML_SIZE_ERROR = "Document too large (exceeds the configured maximum size).";

namespace {

// The scanner below follows TinyXML's own tokenisation (what it takes for an
// element, a comment, CDATA, a declaration or an unknown node), so that the
// depth it counts is the depth TinyXML would recurse to. Where TinyXML would
// report an error its recursion stops, so only inputs it accepts need to agree.
class DepthScanner {
public:
    DepthScanner(const char* text, size_t length) : p(text), end(text + strnlen(text, length)) {}

    // Nodes TinyXML would build, over-counted: two per markup construct (it and
    // the text before it) and one per attribute.
    size_t Nodes() const { return m_nodes; }

    bool Exceeds()
    {
        int depth = 0;
        while (p < end) {
            if (*p != '<') {
                ++p;
                continue;
            }
            m_nodes += 2;
            if (Starts("</")) {
                SkipPast('>');
                if (depth > 0)
                    --depth;
                continue;
            }
            if (depth >= MAX_XML_DEPTH)
                return true;
            if (StartsNoCase("<?xml")) {
                SkipDeclaration();
            } else if (Starts("<!--")) {
                SkipPastText("-->");
            } else if (Starts("<![CDATA[")) {
                SkipPastText("]]>");
            } else if (Starts("<!")) {
                SkipPast('>');
            } else if (p + 1 < end && IsNameStart(static_cast<unsigned char>(p[1]))) {
                if (OpenTag())
                    ++depth;
            } else {
                SkipPast('>');
            }
        }
        return false;
    }

private:
    static bool IsAlpha(unsigned char c) { return c >= 127 || isalpha(c); }
    static bool IsNameStart(unsigned char c) { return IsAlpha(c) || c == '_'; }
    static bool IsNameChar(unsigned char c)
    {
        return c >= 127 || isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
    }
    static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    bool Starts(const char* s) const
    {
        size_t n = strlen(s);
        return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0;
    }
    bool StartsNoCase(const char* s) const
    {
        size_t n = strlen(s);
        if (static_cast<size_t>(end - p) < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (tolower(static_cast<unsigned char>(p[i])) != tolower(static_cast<unsigned char>(s[i])))
                return false;
        return true;
    }
    void SkipPast(char c)
    {
        const void* hit = memchr(p, c, static_cast<size_t>(end - p));
        p = hit ? static_cast<const char*>(hit) + 1 : end;
    }
    void SkipPastText(const char* s)
    {
        size_t n = strlen(s);
        const char* q = p;
        while (static_cast<size_t>(end - q) >= n) {
            const void* hit = memchr(q, s[0], static_cast<size_t>(end - q));
            if (!hit)
                break;
            q = static_cast<const char*>(hit);
            if (static_cast<size_t>(end - q) >= n && memcmp(q, s, n) == 0) {
                p = q + n;
                return;
            }
            ++q;
        }
        p = end;
    }
    void SkipSpace()
    {
        while (p < end && IsSpace(static_cast<unsigned char>(*p)))
            ++p;
    }
    // A quoted value runs to its matching quote; an unquoted one to space, '/' or '>'.
    void SkipValue()
    {
        SkipSpace();
        if (p < end && (*p == '"' || *p == '\'')) {
            char q = *p++;
            SkipPast(q);
            return;
        }
        while (p < end && !IsSpace(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>')
            ++p;
    }
    // An attribute: name, optional space, '=', value. False when it is not one.
    bool SkipAttribute()
    {
        if (!IsNameStart(static_cast<unsigned char>(*p)))
            return false;
        while (p < end && IsNameChar(static_cast<unsigned char>(*p)))
            ++p;
        SkipSpace();
        if (p >= end || *p != '=')
            return false;
        ++p;
        SkipValue();
        ++m_nodes;
        return true;
    }
    // A start tag; true when the element stays open (has content to follow).
    bool OpenTag()
    {
        ++p;
        while (p < end && IsNameChar(static_cast<unsigned char>(*p)))
            ++p;
        while (p < end) {
            SkipSpace();
            if (p >= end)
                return false;
            if (*p == '/') {
                ++p;
                if (p < end && *p == '>')
                    ++p;
                return false;
            }
            if (*p == '>') {
                ++p;
                return true;
            }
            if (!SkipAttribute()) {
                // TinyXML reports an error here and stops; counting on is harmless.
                SkipPast('>');
                return true;
            }
        }
        return false;
    }
    // "<?xml": only its version, encoding and standalone attributes have values
    // read as such; anything else is stepped over up to space or '>'.
    void SkipDeclaration()
    {
        p += 5;
        while (p < end) {
            if (*p == '>') {
                ++p;
                return;
            }
            SkipSpace();
            if (p >= end)
                return;
            if (StartsNoCase("version") || StartsNoCase("encoding") || StartsNoCase("standalone")) {
                if (!SkipAttribute())
                    ++p;
            } else {
                while (p < end && *p != '>' && !IsSpace(static_cast<unsigned char>(*p)))
                    ++p;
            }
        }
    }

    const char* p;
    const char* end;
    size_t m_nodes = 0;
};

// Refuses what TinyXML must not be given; error receives the reason.
bool Acceptable(const char* text, size_t length, std::string* error)
{
    size_t visible = strnlen(text, length);
    if (visible > MAX_XML_TEXT) {
        if (error)
            *error = XML_SIZE_ERROR;
        return false;
    }
    DepthScanner scanner(text, visible);
    if (scanner.Exceeds()) {
        if (error)
            *error = XML_DEPTH_ERROR;
        return false;
    }
    if (scanner.Nodes() > MAX_XML_NODES) {
        if (error)
            *error = XML_SIZE_ERROR;
        return false;
    }
    return true;
}

}  // namespace

bool ExceedsXmlDepth(const char* text, size_t length)
{
    if (!text)
        return false;
    DepthScanner scanner(text, length);
    return scanner.Exceeds();
}

bool ParseXml(TiXmlDocument& doc, const std::string& text, std::string* error)
{
    doc.Clear();
    doc.ClearError();
    if (!Acceptable(text.c_str(), text.size(), error))
        return false;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    if (doc.Error()) {
        if (error)
            *error = doc.ErrorDesc() ? doc.ErrorDesc() : "parse error";
        doc.Clear();
        return false;
    }
    return true;
}

bool LoadXmlFile(TiXmlDocument& doc, const char* path, std::string* error)
{
    doc.Clear();
    doc.ClearError();
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) {
        if (error)
            *error = "cannot open file";
        return false;
    }
    std::string raw;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        raw.append(buf, n);
        if (raw.size() > MAX_XML_TEXT) {
            fclose(f);
            if (error)
                *error = XML_SIZE_ERROR;
            return false;
        }
    }
    bool readError = ferror(f) != 0;
    fclose(f);
    if (readError) {
        if (error)
            *error = "cannot read file";
        return false;
    }
    // Line ends are normalised to '\n' as TinyXML's own file loading does.
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
        } else {
            text += raw[i];
        }
    }
    if (!Acceptable(text.c_str(), text.size(), error))
        return false;
    // A byte-order mark (an editor's) makes TinyXML's own file loading read the text as UTF-8.
    const bool bom = text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
                     static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
    doc.Parse(text.c_str(), nullptr, bom ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
    if (doc.Error()) {
        if (error)
            *error = doc.ErrorDesc() ? doc.ErrorDesc() : "parse error";
        doc.Clear();
        return false;
    }
    return true;
}

std::string PrintWithoutDeclaration(const TiXmlDocument& doc)
{
    std::string text;
    for (const TiXmlNode* node = doc.FirstChild(); node; node = node->NextSibling())
        if (!node->ToDeclaration())
            text << *node;
    return text;
}

}  // namespace ox
