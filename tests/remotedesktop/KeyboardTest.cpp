#include "remotedesktop/Keyboard.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <set>

using namespace kestrow;
using namespace kestrow::RustDesk;

namespace {

const RemoteKeyCodes::Key &row(int usage) { return *RemoteKeyCodes::byHID(usage); }
KeyEvent chr(bool down, uint32_t code, std::vector<ControlKey> mods = {}) { return {down, false, Key(Chr{code}), mods, 1}; }
RemoteModifiers mods(uint8_t raw) { return RemoteModifiers{raw}; }
constexpr uint8_t kShift = 1, kControl = 2, kOption = 4, kCommand = 8;

} // namespace

TEST(RemoteKeyTable, HasEveryRowOnceInEachColumn)
{
    const auto &t = RemoteKeyCodes::table();
    ASSERT_EQ(t.size(), 106u);
    std::set<int> hid, mac, win, linux_;
    int withoutWindows = 0;
    for (const auto &k : t) {
        EXPECT_TRUE(hid.insert(k.hid).second) << k.hid;
        EXPECT_TRUE(mac.insert(k.mac).second) << k.hid;
        EXPECT_TRUE(linux_.insert(k.linux_).second) << k.hid;
        if (k.win < 0)
            ++withoutWindows;
        else
            EXPECT_TRUE(win.insert(k.win).second) << k.hid;
    }
    EXPECT_EQ(withoutWindows, 2);
    EXPECT_EQ(RemoteKeyCodes::byHID(0x90)->win, -1);
    EXPECT_EQ(RemoteKeyCodes::byMac(0)->hid, 0x04);
    EXPECT_FALSE(RemoteKeyCodes::byHID(0x39)); // Caps Lock has no row
}

// The Linux column against the X keyboard extension's own evdev key codes.
TEST(RemoteKeyTable, LinuxColumnMatchesTheXkbEvdevKeyCodes)
{
    QFile f(QStringLiteral("/usr/share/X11/xkb/keycodes/evdev"));
    if (!f.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no XKB data on this machine";
    std::map<QString, int> codes;
    QRegularExpression line(QStringLiteral("^\\s*<(\\w+)>\\s*=\\s*(\\d+);"));
    for (const QString &l : QString::fromUtf8(f.readAll()).split(u'\n'))
        if (auto m = line.match(l); m.hasMatch())
            codes[m.captured(1)] = m.captured(2).toInt();
    const std::pair<int, const char *> names[] = {
        {0x04, "AC01"}, {0x05, "AB05"}, {0x06, "AB03"}, {0x07, "AC03"}, {0x08, "AD03"}, {0x09, "AC04"},
        {0x0A, "AC05"}, {0x0B, "AC06"}, {0x0C, "AD08"}, {0x0D, "AC07"}, {0x0E, "AC08"}, {0x0F, "AC09"},
        {0x10, "AB07"}, {0x11, "AB06"}, {0x12, "AD09"}, {0x13, "AD10"}, {0x14, "AD01"}, {0x15, "AD04"},
        {0x16, "AC02"}, {0x17, "AD05"}, {0x18, "AD07"}, {0x19, "AB04"}, {0x1A, "AD02"}, {0x1B, "AB02"},
        {0x1C, "AD06"}, {0x1D, "AB01"}, {0x1E, "AE01"}, {0x1F, "AE02"}, {0x20, "AE03"}, {0x21, "AE04"},
        {0x22, "AE05"}, {0x23, "AE06"}, {0x24, "AE07"}, {0x25, "AE08"}, {0x26, "AE09"}, {0x27, "AE10"},
        {0x28, "RTRN"}, {0x29, "ESC"},  {0x2A, "BKSP"}, {0x2B, "TAB"},  {0x2C, "SPCE"}, {0x2D, "AE11"},
        {0x2E, "AE12"}, {0x2F, "AD11"}, {0x30, "AD12"}, {0x31, "BKSL"}, {0x33, "AC10"}, {0x34, "AC11"},
        {0x35, "TLDE"}, {0x36, "AB08"}, {0x37, "AB09"}, {0x38, "AB10"}, {0x64, "LSGT"}, {0x3A, "FK01"},
        {0x3B, "FK02"}, {0x3C, "FK03"}, {0x3D, "FK04"}, {0x3E, "FK05"}, {0x3F, "FK06"}, {0x40, "FK07"},
        {0x41, "FK08"}, {0x42, "FK09"}, {0x43, "FK10"}, {0x44, "FK11"}, {0x45, "FK12"}, {0x46, "PRSC"},
        {0x47, "SCLK"}, {0x49, "INS"},  {0x4A, "HOME"}, {0x4B, "PGUP"}, {0x4C, "DELE"}, {0x4D, "END"},
        {0x4E, "PGDN"}, {0x4F, "RGHT"}, {0x50, "LEFT"}, {0x51, "DOWN"}, {0x52, "UP"},   {0x53, "NMLK"},
        {0x54, "KPDV"}, {0x55, "KPMU"}, {0x56, "KPSU"}, {0x57, "KPAD"}, {0x58, "KPEN"}, {0x59, "KP1"},
        {0x5A, "KP2"},  {0x5B, "KP3"},  {0x5C, "KP4"},  {0x5D, "KP5"},  {0x5E, "KP6"},  {0x5F, "KP7"},
        {0x60, "KP8"},  {0x61, "KP9"},  {0x62, "KP0"},  {0x63, "KPDL"}, {0x67, "KPEQ"}, {0x65, "COMP"},
        {0x90, "HNGL"}, {0x91, "HJCV"}, {0xE0, "LCTL"}, {0xE1, "LFSH"}, {0xE2, "LALT"}, {0xE3, "LWIN"},
        {0xE4, "RCTL"}, {0xE5, "RTSH"}, {0xE6, "RALT"}, {0xE7, "RWIN"},
    };
    ASSERT_EQ(std::size(names), 106u);
    for (auto [usage, name] : names) {
        ASSERT_TRUE(codes.contains(QString::fromLatin1(name))) << name;
        EXPECT_EQ(row(usage).linux_, codes[QString::fromLatin1(name)]) << name;
        EXPECT_EQ(RemoteKeyCodes::byLinux(codes[QString::fromLatin1(name)])->hid, usage) << name;
    }
}

TEST(RemoteMapKeyboardTest, UnseenModifiersArePressedAroundTheKeyForTheirPeer)
{
    struct Row {
        RemotePeerPlatform peer;
        uint8_t modifiers;
        std::vector<KeyEvent> down, up;
    } rows[] = {
        // Windows peer, Command held without its own key-down.
        {RemotePeerPlatform::windows, kCommand, {chr(true, 0xE05B), chr(true, 0x1E)},
         {chr(false, 0x1E), chr(false, 0xE05B)}},
        // Control and Option: phantoms down in the order Left Control, Left Alt.
        {RemotePeerPlatform::windows, kControl | kOption, {chr(true, 0x1D), chr(true, 0x38), chr(true, 0x1E)},
         {chr(false, 0x1E), chr(false, 0x38), chr(false, 0x1D)}},
        // The same on a Linux peer, with X11 codes.
        {RemotePeerPlatform::linux_, kCommand | kShift, {chr(true, 50), chr(true, 133), chr(true, 38)},
         {chr(false, 38), chr(false, 133), chr(false, 50)}},
        {RemotePeerPlatform::mac, 0, {chr(true, 0)}, {chr(false, 0)}},
    };
    for (const auto &r : rows) {
        RemoteMapKeyboard k(r.peer);
        EXPECT_EQ(k.keyDown(row(0x04), mods(r.modifiers), false, false), r.down);
        EXPECT_EQ(k.keyUp(row(0x04), false), r.up);
    }
}

TEST(RemoteMapKeyboardTest, AModifierAlreadyDownAddsNoPhantom)
{
    RemoteMapKeyboard k(RemotePeerPlatform::linux_);
    EXPECT_EQ(k.keyDown(row(0xE1), mods(kShift), false, false), std::vector<KeyEvent>{chr(true, 50)});
    EXPECT_EQ(k.keyDown(row(0x04), mods(kShift), false, false), std::vector<KeyEvent>{chr(true, 38)});
}

TEST(RemoteMapKeyboardTest, LockModifiersFollowCapsLockAndTheKeypad)
{
    RemoteMapKeyboard k(RemotePeerPlatform::linux_);
    EXPECT_EQ(k.keyDown(row(0x04), {}, true, false), std::vector<KeyEvent>{chr(true, 38, {ControlKey::capsLock})});
    EXPECT_EQ(k.keyDown(row(0x1E), {}, true, false), std::vector<KeyEvent>{chr(true, 10)});
    EXPECT_EQ(k.keyDown(row(0x5D), {}, true, false), std::vector<KeyEvent>{chr(true, 84, {ControlKey::numLock})});
    EXPECT_EQ(RemoteMapKeyboard::lockModifiers(0x5D, false), std::vector<ControlKey>{ControlKey::numLock});
    EXPECT_TRUE(RemoteMapKeyboard::lockModifiers(0x53, false).empty());
}

TEST(RemoteMapKeyboardTest, RepeatsAndSecondPresses)
{
    RemoteMapKeyboard k(RemotePeerPlatform::windows);
    k.keyDown(row(0x04), mods(kCommand), false, false);
    EXPECT_EQ(k.keyDown(row(0x04), mods(kCommand), false, true), std::vector<KeyEvent>{chr(true, 0x1E)});
    EXPECT_TRUE(k.keyDown(row(0x04), mods(kCommand), false, false).empty());
    // A repeat of a key that is not held counts as a fresh press.
    EXPECT_EQ(k.keyDown(row(0x05), {}, false, true), std::vector<KeyEvent>{chr(true, 0x30)});
    // Lang 1 has no Windows code: nothing down, nothing up.
    EXPECT_TRUE(k.keyDown(row(0x90), {}, false, false).empty());
    EXPECT_TRUE(k.keyUp(row(0x90), false).empty());
}

TEST(RemoteMapKeyboardTest, ReleaseAllLetsGoOfKeysBeforeModifiers)
{
    RemoteMapKeyboard k(RemotePeerPlatform::mac);
    k.keyDown(row(0x04), {}, false, false);
    k.keyDown(row(0xE1), mods(kShift), false, false);
    k.keyDown(row(0x59), mods(kShift), false, false);
    EXPECT_EQ(k.releaseAll(), (std::vector<KeyEvent>{chr(false, 0), chr(false, 83, {ControlKey::numLock}), chr(false, 56)}));
    EXPECT_TRUE(k.releaseAll().empty());

    RemoteMapKeyboard other(RemotePeerPlatform::other);
    EXPECT_TRUE(other.keyDown(row(0x04), mods(kShift), false, false).empty());
    EXPECT_TRUE(other.keyUp(row(0x04), false).empty());
    EXPECT_TRUE(other.releaseAll().empty());
}

namespace {
KeyEvent legacy(bool down, Key key, std::vector<ControlKey> m = {}) { return {down, false, std::move(key), std::move(m), 0}; }
// X11 key codes of this machine's keys.
constexpr int kReturn = 36, kKeyA = 38, kKeyC = 54, kKeyE = 26, kKeyH = 43;
} // namespace

TEST(RemoteLegacyKeyboard, ControlKeysCharactersAndTexts)
{
    RemoteKeyboardState s;
    auto p = RemotePeerPlatform::windows;
    EXPECT_EQ(s.keyDown(kReturn, {}, QStringLiteral("\r"), QStringLiteral("\r"), p),
              legacy(true, ControlKey::returnKey));
    EXPECT_EQ(s.keyDown(kKeyA, mods(kShift), QStringLiteral("A"), QStringLiteral("a"), p),
              legacy(true, Chr{65}, {ControlKey::shift}));
    EXPECT_EQ(s.keyDown(kKeyC, mods(kCommand), QStringLiteral("c"), QStringLiteral("c"), p),
              legacy(true, Chr{99}, {ControlKey::meta}));
    EXPECT_EQ(s.keyDown(kKeyA, mods(kControl | kShift), QStringLiteral("\x01"), QStringLiteral("A"), p),
              legacy(true, Chr{97}, {ControlKey::shift, ControlKey::control}));
    // One scalar above 0x7F: a text, sent as up, never released.
    EXPECT_EQ(s.keyDown(kKeyE, {}, QString::fromUtf8("\xc3\xa9"), QStringLiteral("e"), p),
              legacy(false, Seq{QString::fromUtf8("\xc3\xa9")}));
    EXPECT_FALSE(s.keyUp(kKeyE, {}));
    EXPECT_FALSE(s.keyDown(kKeyH, {}, QString(), QString(), p));
    // Every Linux column key of the legacy table reaches its control key.
    EXPECT_EQ(legacyControlKey(RemoteKeyCodes::byLinux(67)->mac), ControlKey::f1);
    EXPECT_EQ(legacyControlKey(RemoteKeyCodes::byLinux(118)->mac), ControlKey::insert);
    EXPECT_EQ(legacyControlKey(RemoteKeyCodes::byLinux(89)->mac), ControlKey::numpad3);
    EXPECT_EQ(legacyModifierControlKey(RemoteKeyCodes::byLinux(134)->mac), ControlKey::rWin);
}

TEST(RemoteLegacyKeyboard, ShiftStaysHeldWhileEitherShiftKeyIs)
{
    RemoteKeyboardState s;
    EXPECT_EQ(s.modifierDown(ControlKey::shift), legacy(true, ControlKey::shift));
    EXPECT_EQ(s.modifierDown(ControlKey::rShift), legacy(true, ControlKey::rShift));
    EXPECT_FALSE(s.modifierDown(ControlKey::shift));
    EXPECT_EQ(s.modifierUp(ControlKey::shift), legacy(false, ControlKey::shift));
    EXPECT_TRUE(s.held().has(RemoteModifiers::shift));
    EXPECT_FALSE(s.modifierDown(ControlKey::capsLock));
}

TEST(RemoteLegacyKeyboard, ReleaseAllLetsGoOfKeysThenModifiersLastFirst)
{
    RemoteKeyboardState s;
    s.modifierDown(ControlKey::shift);
    s.modifierDown(ControlKey::control);
    s.keyDown(kKeyA, {}, QStringLiteral("a"), QStringLiteral("a"), RemotePeerPlatform::linux_);
    s.keyDown(kReturn, {}, QStringLiteral("\r"), QStringLiteral("\r"), RemotePeerPlatform::linux_);
    const std::vector<ControlKey> both = {ControlKey::shift, ControlKey::control};
    EXPECT_EQ(s.releaseAll(), (std::vector<KeyEvent>{legacy(false, ControlKey::returnKey, both),
                                                    legacy(false, Chr{97}, both),
                                                    legacy(false, ControlKey::control, {ControlKey::shift}),
                                                    legacy(false, ControlKey::shift)}));
}

TEST(RemoteLegacyKeyboard, PeerPlatformsFromTheirNames)
{
    EXPECT_EQ(remotePeerPlatform(QStringLiteral("Mac OS")), RemotePeerPlatform::mac);
    EXPECT_EQ(remotePeerPlatform(QStringLiteral("MACOS")), RemotePeerPlatform::mac);
    EXPECT_EQ(remotePeerPlatform(QStringLiteral("Linux")), RemotePeerPlatform::linux_);
    EXPECT_EQ(remotePeerPlatform(QStringLiteral(" Windows")), RemotePeerPlatform::other);
    EXPECT_EQ(remotePeerPlatform(QString()), RemotePeerPlatform::other);
}

TEST(RemoteTypedText, PiecesHoldAtMost512CharactersAnd4096Units)
{
    EXPECT_TRUE(typedTextEvents(QString()).empty());
    auto plain = typedTextPieces(QString(1200, u'x'));
    ASSERT_EQ(plain.size(), 3);
    EXPECT_EQ(plain[0].size(), 512);
    EXPECT_EQ(plain[1].size(), 512);
    EXPECT_EQ(plain[2].size(), 176);

    // A family emoji: 11 UTF-16 units, one character. 512 of them would be
    // 5,632 units, so a piece ends at 372 characters (4,092 units) instead.
    const QString family = QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d"
                                             "\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6");
    ASSERT_EQ(family.size(), 11);
    QString many;
    for (int i = 0; i < 600; ++i)
        many += family;
    auto pieces = typedTextPieces(many);
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_EQ(pieces[0].size(), 372 * 11);
    EXPECT_EQ(pieces[1].size(), 228 * 11);
    EXPECT_EQ(pieces.join(QString()), many);

    // One character far longer than a piece: cut between code points, never
    // inside a surrogate pair, and nothing lost.
    QString combining = QStringLiteral("e");
    for (int i = 0; i < 5000; ++i)
        combining += QChar(0x0301);
    combining += QString::fromUtf8("\xf0\x9f\x98\x80");
    auto cut = typedTextPieces(combining);
    EXPECT_EQ(cut.join(QString()), combining);
    for (const auto &piece : cut) {
        EXPECT_LE(piece.size(), 4096);
        EXPECT_FALSE(piece.back().isHighSurrogate());
    }
    auto events = typedTextEvents(QStringLiteral("hi"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (KeyEvent{false, false, Key(Seq{QStringLiteral("hi")}), {}, 0}));
}
