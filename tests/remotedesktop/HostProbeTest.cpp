#include "remotedesktop/HostProbe.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(RustDeskHostProbe, EmptyOutputGivesNoFacts)
{
    EXPECT_EQ(RustDeskHostInfo::parse(QString()), RustDeskHostInfo{});
}

TEST(RustDeskHostProbe, ReadsTheSectionsOfACompleteProbe)
{
    struct Row {
        const char *name;
        QString output;
        RustDeskHostInfo expected;
    } rows[] = {
        {"quoted values", QStringLiteral("@CONFIG /x\ndirect-server = 'y'\ndirect-access-port = \"21118\"\n@PROC\n@APP\n@END\n"),
         {true, {QStringLiteral("/x")}, true, 21118, std::nullopt, false, true}},
        {"first valid port", QStringLiteral("@CONFIG /c\ndirect-access-port = 0\ndirect-access-port = 70000\ndirect-access-port = 443\n"),
         {false, {QStringLiteral("/c")}, false, 443, std::nullopt, false, true}},
        {"first direct-server wins; only Y is true",
         QStringLiteral("@CONFIG /c\ndirect-server = yes\ndirect-server = Y\n"),
         {false, {QStringLiteral("/c")}, false, std::nullopt, std::nullopt, false, true}},
        {"@CONFIG without a path is no marker", QStringLiteral("@CONFIG \ndirect-server = Y\n"),
         {false, {}, std::nullopt, std::nullopt, std::nullopt, false, false}},
        {"a process alone means running and installed", QStringLiteral("@PROC\nrustdesk\n@APP\n@END"),
         {true, {}, std::nullopt, std::nullopt, std::nullopt, true, true}},
        {"settings outside a config section are not read",
         QStringLiteral("direct-server = Y\n@PROC\ndirect-access-port = 5\n"),
         {false, {}, std::nullopt, std::nullopt, std::nullopt, true, true}},
        {"a lone quote stays, two quotes become empty",
         QStringLiteral("@CONFIG /c\napprove-mode = '\n approve-mode = ''\n"),
         {false, {QStringLiteral("/c")}, false, std::nullopt, QStringLiteral("'"), false, true}},
        {"other newlines and trimmed tabs",
         QStringLiteral("\t@CONFIG /a b\r\ndirect-server=\tY \u2028approve-mode = password\r@APP\x0b/usr/bin/rustdesk\x0c@END"),
         {true, {QStringLiteral("/a b")}, true, std::nullopt, QStringLiteral("password"), false, true}},
        {"an application line alone", QStringLiteral("@APP\n/opt/rustdesk\n"),
         {false, {}, std::nullopt, std::nullopt, std::nullopt, false, true}},
        {"signed and invalid ports", QStringLiteral("@CONFIG /c\ndirect-access-port = abc\ndirect-access-port =\ndirect-access-port = +8080\n"),
         {false, {QStringLiteral("/c")}, false, 8080, std::nullopt, false, true}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(RustDeskHostInfo::parse(r.output), r.expected) << r.name;
}

TEST(RemoteDesktopProblems, TitlesAndAdviceFollowTheTarget)
{
    using K = RemoteDesktopProblem::Kind;
    auto noAnswer = RemoteDesktopProblem::withPort(K::noAnswer, 21118);
    EXPECT_EQ(noAnswer.title(false), QStringLiteral("RustDesk didn't answer on port 21118."));
    EXPECT_EQ(noAnswer.title(true), QStringLiteral("This computer's screen didn't answer."));
    auto rejected = RemoteDesktopProblem::withText(K::loginRejected, QStringLiteral("Wrong Password"));
    EXPECT_EQ(rejected.title(false), QStringLiteral("Wrong Password"));
    EXPECT_FALSE(rejected.advice(false));
    auto off = RemoteDesktopProblem::withPort(K::directAccessOff, 21118);
    EXPECT_EQ(*off.advice(false),
              QString::fromUtf8("In RustDesk on that computer, open Settings \xe2\x80\xba Security and turn on "
                                "\xe2\x80\x9c" "Enable direct IP access\xe2\x80\x9d. Kestrow connects to its port "
                                "21118 through this SSH connection."));
    EXPECT_EQ(RemoteDesktopProblem::withPort(K::unreachable, 5).title(false),
              QStringLiteral("Couldn't reach RustDesk on port 5."));
    auto proto = RemoteDesktopProblem::withText(K::protocolError, QStringLiteral("%1 %2"));
    EXPECT_EQ(*proto.advice(false), QStringLiteral("%1 %2")); // host text stays as it is
    EXPECT_FALSE(RemoteDesktopProblem::plain(K::noDisplay).advice(false));
    EXPECT_FALSE(RemoteDesktopProblem::plain(K::sshUnavailable).advice(true));
}
