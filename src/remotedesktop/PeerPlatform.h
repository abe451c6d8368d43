#pragma once

#include <QString>

namespace kestrow {

// The peer's platform, from its PeerInfo: it picks the key-code column and
// the trackpad scroll factor.
enum class RemotePeerPlatform { mac, windows, linux_, other };

// Lower-cased, untrimmed: "mac os" and "macos" are mac; "windows", "linux";
// anything else (empty included) is other.
inline RemotePeerPlatform remotePeerPlatform(const QString &platform)
{
    const QString p = platform.toLower();
    if (p == QLatin1String("mac os") || p == QLatin1String("macos"))
        return RemotePeerPlatform::mac;
    if (p == QLatin1String("windows"))
        return RemotePeerPlatform::windows;
    if (p == QLatin1String("linux"))
        return RemotePeerPlatform::linux_;
    return RemotePeerPlatform::other;
}

} // namespace kestrow
