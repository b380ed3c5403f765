// The credentials of `--onvif-user NAME:PASSWORD` and the check of a request's
// WS-Security UsernameToken against them: the password digest
// Base64(SHA-1(nonce + created + password)), a Created time near the clock, and
// no nonce taken twice while its Created time is still accepted.
#ifndef CAMREPLAY_ONVIF_AUTH_H
#define CAMREPLAY_ONVIF_AUTH_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "onvif_soap.h"

namespace camreplay {

struct SOnvifUser {
    std::string name;
    std::string password;
    bool Required() const { return !name.empty(); }
};

// "NAME:PASSWORD" (the password may hold ':'); false with the reason, which never holds the password.
bool ParseOnvifUser(const std::string& text, SOnvifUser* user, std::string* error);

// Base64(SHA-1(nonce bytes + created + password)), as a client computes it.
std::string PasswordDigest(const std::string& nonceBytes, const std::string& created, const std::string& password);
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string* bytes);

class COnvifAuth {
public:
    // A Created time further than this from the clock is refused.
    static constexpr long long MAX_SKEW_MS = 5 * 60 * 1000;
    static constexpr size_t MAX_REMEMBERED_NONCES = 4096;

    enum Verdict { ACCEPTED, MISSING, WRONG, STALE, REPLAYED };

    explicit COnvifAuth(SOnvifUser user) : m_user(std::move(user)) {}
    bool Required() const { return m_user.Required(); }
    // nowMs: the UTC clock in ms since 1970.
    Verdict Check(const SUsernameToken& token, long long nowMs);
    static const char* VerdictText(Verdict v);

private:
    const SOnvifUser m_user;
    std::mutex m_mutex;
    std::set<std::string> m_nonces;
    std::deque<std::pair<long long, std::string>> m_nonceOrder;  // (Created ms, nonce), oldest first
};

}  // namespace camreplay

#endif
