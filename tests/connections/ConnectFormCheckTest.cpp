#include "connections/ConnectFormCheck.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::ConnectFormCheck;

namespace {
Input valid()
{
    Input in;
    in.host = "web.example";
    in.port = "22";
    in.username = "ann";
    in.authType = SavedConnection::AuthType::None;
    return in;
}
const QString kIdentityWarning = QStringLiteral(
    "Ephemeral identity: this device shows the server a new random key. A server that allows only specific keys "
    "ignores it, and connecting times out. If you were given a key or a connection block, paste it at the top of "
    "this form.");
} // namespace

TEST(ConnectFormCheck, AValidFormHasNoIssuesAndNoSummary)
{
    EXPECT_TRUE(check(valid(), false).isEmpty());
    EXPECT_EQ(summary({}, false), std::nullopt);
}

TEST(ConnectFormCheck, AGosswayFormWithoutIdentityWarnsOnlyWhenCreating)
{
    Input in = valid();
    in.isGossway = true;
    const auto issues = check(in, false);
    ASSERT_EQ(issues, (QList<Issue>{{Field::Identity, Severity::Warning, kIdentityWarning}}));
    EXPECT_EQ(summary(issues, false), "Check the warning below, then click Connect Anyway.");
    EXPECT_TRUE(check(in, true).isEmpty());
}

TEST(ConnectFormCheck, HostIssues)
{
    struct Row {
        bool gossway;
        QString host;
        std::optional<QString> blockError;
        std::optional<QString> problem;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {false, "web", QString("bad block"), std::nullopt, "bad block"},
        {false, "  \n ", std::nullopt, std::nullopt, "Enter the server’s host name or IP address."},
        {true, " ", std::nullopt, std::nullopt, "Paste the server’s Gossway address (qv…) or enter its DNS name."},
        {true, "x y", std::nullopt, QString("Not a gossway address or DNS name."), "Not a gossway address or DNS name."},
        {false, "web.example", std::nullopt, QString("ignored for direct"), std::nullopt},
        // What an ssh command line or URL puts around a host is refused, saying where it goes.
        {false, "alice@web.example", std::nullopt, std::nullopt,
         "Enter only the server’s name or address here, and the user name (“alice”) in the Username field."},
        {false, "web.example:2222", std::nullopt, std::nullopt,
         "Enter only the server’s name or address here, and the port (“2222”) in the Port field."},
        {false, "[web.example]", std::nullopt, std::nullopt,
         "Enter the address without square brackets; the port goes in the Port field."},
        {false, "[::1]:2222", std::nullopt, std::nullopt,
         "Enter the address without square brackets; the port goes in the Port field."},
        {false, "ssh://web.example:2222", std::nullopt, std::nullopt,
         "Enter the server’s name or address without “ssh://”; the user name and the port have fields of their own."},
        {false, "ssh -p 2222 alice@web.example", std::nullopt, std::nullopt,
         "A host name has no spaces. Enter only the server’s name or address here; the user name and the port have "
         "fields of their own."},
        {false, " 192.0.2.7 ", std::nullopt, std::nullopt, std::nullopt},
        {false, "fe80::1", std::nullopt, std::nullopt, std::nullopt},
        {false, "::1", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &row : rows) {
        Input in = valid();
        in.isGossway = row.gossway;
        in.gosswayKeyId = QUuid::createUuid();
        in.host = row.host;
        in.hostBlockError = row.blockError;
        in.gosswayHostProblem = row.problem;
        const auto issues = check(in, false);
        if (row.expected) {
            ASSERT_EQ(issues.size(), 1) << row.host.toStdString();
            EXPECT_EQ(issues.at(0), (Issue{Field::Host, Severity::Error, *row.expected}));
        } else {
            EXPECT_TRUE(issues.isEmpty()) << row.host.toStdString();
        }
    }
}

TEST(ConnectFormCheck, PortsFrom1To65535WithBlanksAndASignAreValid)
{
    const std::pair<QString, bool> rows[] = {
        {" 22 ", true}, {"+22", true}, {"65535", true}, {"1", true}, {"0", false}, {"65536", false},
        {"22.0", false}, {"", false}, {"2x", false}, {"\n22", false}, {"-1", false}, {"99999999999999999999", false},
    };
    for (const auto &[port, ok] : rows) {
        Input in = valid();
        in.port = port;
        EXPECT_EQ(check(in, false).isEmpty(), ok) << port.toStdString();
    }
}

TEST(ConnectFormCheck, LoginIssues)
{
    Input in = valid();
    in.authType = SavedConnection::AuthType::Password;
    in.password = " ";
    EXPECT_TRUE(check(in, false).isEmpty());
    in.password.clear();
    EXPECT_EQ(check(in, false).at(0).message, "Enter the password, or choose another method.");

    in.authType = SavedConnection::AuthType::PrivateKey;
    in.selectedKeyId = QUuid::createUuid();
    EXPECT_EQ(check(in, false).at(0),
              (Issue{Field::Key, Severity::Error, "Add an SSH key in Settings → SSH Keys, or choose another method."}));
    in.storedKeyCount = 2;
    EXPECT_TRUE(check(in, false).isEmpty());
    in.selectedKeyId.reset();
    EXPECT_EQ(check(in, false).at(0).message, "Choose which SSH key to use.");
}

TEST(ConnectFormCheck, TheSummaryListsTheFieldsInError)
{
    Input in = valid();
    in.host = "";
    in.port = "ab";
    EXPECT_EQ(summary(check(in, false), false), "Can’t connect yet. Fix the highlighted fields: Server, Port.");

    in = valid();
    in.host = "";
    in.username = " ";
    in.authType = SavedConnection::AuthType::Password;
    EXPECT_EQ(summary(check(in, true), true), "Can’t save yet. Fix the highlighted fields: Server, Username, Password.");
}
