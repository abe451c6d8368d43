#pragma once

#include "remotedesktop/Messages.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow {

// The client side of the RustDesk password sign-in: a value fed events that
// returns the actions to perform, in order. No input, output or clock.
class RustDeskLogin {
public:
    struct Identity {
        QString username, myId, myName, platform, version;
        uint64_t sessionId = 0;
        RustDesk::OptionMessage option;
        bool operator==(const Identity &) const = default;
    };

    // Where a password came from: typed (maybe to be remembered) or stored.
    struct Source {
        enum class Kind { typed, stored } kind = Kind::stored;
        bool remember = false; // typed only
        static Source typed(bool remember) { return {Kind::typed, remember}; }
        static Source stored() { return {Kind::stored, false}; }
        bool operator==(const Source &) const = default;
    };

    struct Event {
        enum class Kind { hash, response, password, code } kind;
        RustDesk::Hash hash;
        RustDesk::LoginResponse response{RustDesk::LoginError{}};
        QString text; // the password or the code
        bool remember = false;
        static Event ofHash(RustDesk::Hash h) { return {Kind::hash, std::move(h), {RustDesk::LoginError{}}, {}, false}; }
        static Event ofResponse(RustDesk::LoginResponse r) { return {Kind::response, {}, std::move(r), {}, false}; }
        static Event ofPassword(QString p, bool remember)
        {
            return {Kind::password, {}, {RustDesk::LoginError{}}, std::move(p), remember};
        }
        static Event ofCode(QString c) { return {Kind::code, {}, {RustDesk::LoginError{}}, std::move(c), false}; }
    };

    struct Action {
        enum class Kind {
            send, askPassword, askCode, authorized, rejected, rememberForSession, storePassword, awaitApproval,
            forgetStoredPassword,
        };
        Kind kind;
        RustDesk::Message message;     // send
        std::optional<QString> error;  // askPassword, askCode
        RustDesk::PeerInfo peerInfo;   // authorized
        QString text;                  // rejected, rememberForSession, storePassword
        bool operator==(const Action &) const = default;

        static Action send(RustDesk::Message m) { return {Kind::send, std::move(m), {}, {}, {}}; }
        static Action askPassword(std::optional<QString> e) { return {Kind::askPassword, {}, std::move(e), {}, {}}; }
        static Action askCode(std::optional<QString> e) { return {Kind::askCode, {}, std::move(e), {}, {}}; }
        static Action authorized(RustDesk::PeerInfo p) { return {Kind::authorized, {}, {}, std::move(p), {}}; }
        static Action rejected(QString t) { return {Kind::rejected, {}, {}, {}, std::move(t)}; }
        static Action rememberForSession(QString p) { return {Kind::rememberForSession, {}, {}, {}, std::move(p)}; }
        static Action storePassword(QString p) { return {Kind::storePassword, {}, {}, {}, std::move(p)}; }
        static Action awaitApproval() { return {Kind::awaitApproval, {}, {}, {}, {}}; }
        static Action forgetStoredPassword() { return {Kind::forgetStoredPassword, {}, {}, {}, {}}; }
    };

    RustDeskLogin(Identity identity, std::optional<QString> storedPassword,
                  std::optional<std::pair<QString, bool>> typedPassword);

    std::vector<Action> handle(const Event &event);
    // Records the password as in flight and returns the one send of its LoginRequest.
    Action loginRequest(const QString &password, Source source);

    // SHA-256(SHA-256(password ‖ salt) ‖ challenge), the raw 32 bytes.
    static QByteArray passwordHash(const QString &password, const QString &salt, const QString &challenge);

    bool isAuthorized() const { return m_authorized; }
    const std::optional<RustDesk::Hash> &hash() const { return m_hash; }
    const std::optional<std::pair<QString, Source>> &candidate() const { return m_candidate; }
    const std::optional<std::pair<QString, Source>> &inFlight() const { return m_inFlight; }

private:
    Identity m_identity;
    std::optional<RustDesk::Hash> m_hash;
    bool m_authorized = false;
    std::optional<std::pair<QString, Source>> m_candidate;
    std::optional<std::pair<QString, Source>> m_inFlight;
};

} // namespace kestrow
