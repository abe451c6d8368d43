#include "ssh/client/LoginShellCommand.h"

namespace kestrow::ssh {

QByteArray commandForLoginShell(const QByteArray &command)
{
    // Outside the base64 only letters, blanks, | $ ( ) " and one pair of
    // single quotes holding no backslash: no shell reads any of it another
    // way. eval keeps sh's own reading of the text, with its $0 and exit status.
    return QByteArrayLiteral("exec sh -c 'eval \"$(echo ") + command.toBase64()
        + QByteArrayLiteral("|base64 -d)\"'");
}

} // namespace kestrow::ssh
