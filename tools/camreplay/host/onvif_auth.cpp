/*
 * Splits the configured NAME:PASSWORD and judges a request's token against it. Check recomputes
 * the digest from the decoded nonce, the Created text and the configured password, and looks at
 * the clock and at earlier nonces only once name and digest match. The set of nonces and the queue
 * that ages them change together under one mutex, so several threads may call Check at once.
 */
#include "onvif_auth.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace camreplay {

namespace {

// Constant time, so that the answer's timing tells nothing of how much of a digest matched.
bool SameText(const std::string& a, const std::string& b)
{
    // The lengths are compared apart from the characters, because the loop reads the shorter text
    // as zeros past its end: a text and the same text with a zero byte added would otherwise be
    // equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

const char* const DIGEST_TYPE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

}  // namespace

// Splits at the first colon: "admin:a:b" gives the name "admin" and the password "a:b". When the
// name is refused *user is already filled, so only the return value counts.
bool ParseOnvifUser(const std::string& text, SOnvifUser* user, std::string* error)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        *error = "--onvif-user: give NAME:PASSWORD, both not empty";
        return false;
    }
    user->name = text.substr(0, colon);
    user->password = text.substr(colon + 1);
    for (char c : user->name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '&') {
            *error = "--onvif-user: the name holds a control character, '<' or '&'";
            return false;
        }
    }
    return true;
}

std::string Base64Encode(const std::string& bytes)
{
    // AV_BASE64_SIZE counts the closing zero: 20 bytes need 29, and the resize below leaves the 28
    // characters.
    std::string out(AV_BASE64_SIZE(bytes.size()), '\0');
    if (!av_base64_encode(&out[0], static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int>(bytes.size())))
        return "";
    out.resize(strlen(out.c_str()));
    return out;
}

bool Base64Decode(const std::string& text, std::string* bytes)
{
    if (text.size() > 4096)
        return false;
    // The extra byte keeps the buffer from being empty when the text is.
    std::string out(AV_BASE64_DECODE_SIZE(text.size()) + 1, '\0');
    const int n = av_base64_decode(reinterpret_cast<uint8_t*>(&out[0]), text.c_str(), static_cast<int>(out.size()));
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    *bytes = out;
    return true;
}

std::string PasswordDigest(const std::string& nonceBytes, const std::string& created, const std::string& password)
{
    struct AVSHA* sha = av_sha_alloc();
    if (!sha)
        return "";
    av_sha_init(sha, 160);
    // The Created text goes in as the client sent it, since a time parsed and written again could
    // differ in its bytes.
    const std::string all = nonceBytes + created + password;
    av_sha_update(sha, reinterpret_cast<const uint8_t*>(all.data()), static_cast<unsigned int>(all.size()));
    uint8_t digest[20];
    av_sha_final(sha, digest);
    av_free(sha);
    return Base64Encode(std::string(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

COnvifAuth::Verdict COnvifAuth::Check(const SUsernameToken& token, long long nowMs)
{
    if (!m_user.Required())
        return ACCEPTED;
    if (!token.present || token.username.empty())
        return MISSING;
    std::string nonce;
    long long createdMs = 0;
    if (token.passwordType != DIGEST_TYPE || token.nonce.empty() || !Base64Decode(token.nonce, &nonce) ||
        !ParseUtcTime(token.created, &createdMs))
        return WRONG;
    // Both compared whatever the first gives, so that the time taken tells nothing of which failed.
    const bool userRight = SameText(token.username, m_user.name);
    const bool passwordRight = SameText(token.password, PasswordDigest(nonce, token.created, m_user.password));
    if (!userRight || !passwordRight)
        return WRONG;
    if (llabs(createdMs - nowMs) > MAX_SKEW_MS)
        return STALE;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A nonce may be forgotten once its Created time is too old, as the token would then be STALE:
    // at 1,000,000 ms all below 700,000 may go.
    while (!m_nonceOrder.empty() &&
           (m_nonceOrder.front().first < nowMs - MAX_SKEW_MS || m_nonceOrder.size() >= MAX_REMEMBERED_NONCES)) {
        m_nonces.erase(m_nonceOrder.front().second);
        m_nonceOrder.pop_front();
    }
    if (!m_nonces.insert(token.nonce).second)
        return REPLAYED;
    m_nonceOrder.emplace_back(createdMs, token.nonce);
    return ACCEPTED;
}

const char* COnvifAuth::VerdictText(Verdict v)
{
    switch (v) {
    case ACCEPTED: return "accepted";
    case MISSING: return "no UsernameToken";
    case WRONG: return "wrong user name or password digest";
    case STALE: return "the token's Created time is too far from the device's clock";
    case REPLAYED: return "the token's nonce was used before";
    }
    return "refused";
}

}  // namespace camreplay
