#pragma once

#include <QByteArray>

namespace kestrow::ssh {

// sshd hands every exec to the account's login shell ("$SHELL -c <command>"),
// and login shells read the same text differently: fish takes \' and \\ as
// escapes inside single quotes, csh knows no $(…). So the command travels as
// base64 inside a line that bash, dash, zsh, fish and tcsh all read alike,
// and sh runs the decoded text exactly as it was written. The text reaches
// sh as an argument, so the command's standard input is still the channel's.
QByteArray commandForLoginShell(const QByteArray &command);

} // namespace kestrow::ssh
