#include "ssh/client/PasswordPrompt.h"

namespace kestrow::ssh {

bool isPasswordPrompt(const QString &prompt, bool echo)
{
    return !echo && prompt.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QString unansweredPromptMessage(const QString &prompt)
{
    return QStringLiteral("The server asked “%1” at login, and only a password prompt can be answered. "
                          "Use an SSH key for this account.")
        .arg(prompt.simplified());
}

} // namespace kestrow::ssh
