#include "core/SecretBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace kestrow;

namespace {

bool allZero(const char *bytes, qsizetype size)
{
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

} // namespace

TEST(SecretWipe, OverwritesASecretHeldAloneAndSparesOneThatIsShared)
{
    QByteArray alone("correct horse battery staple");
    alone.detach();
    const char *where = alone.constData();
    const qsizetype size = alone.size();
    wipe(alone);
    EXPECT_TRUE(alone.isEmpty());
    EXPECT_EQ(alone.constData(), where) << "the buffer is kept, so its bytes can be checked";
    EXPECT_TRUE(allZero(where, size)) << "the bytes that held the secret are zero";

    QByteArray shared("correct horse battery staple");
    shared.detach();
    const QByteArray otherHolder = shared;
    wipe(shared);
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(otherHolder, "correct horse battery staple") << "another holder's copy is not ours to change";

    QString text = QStringLiteral("pässwörd");
    text.detach();
    const QChar *chars = text.constData();
    const qsizetype length = text.size();
    wipe(text);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(allZero(reinterpret_cast<const char *>(chars), length * qsizetype(sizeof(QChar))));
}

TEST(SecretWipe, ACopyOfSecretBytesGoingAwayLeavesTheOtherCopyWhole)
{
    std::optional<SecretBytes> first(SecretBytes(QByteArray("decrypted key section")));
    const SecretBytes second = *first;
    first.reset();
    EXPECT_EQ(second.bytes(), "decrypted key section");
}
