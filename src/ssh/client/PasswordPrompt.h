#pragma once

#include <QString>

namespace kestrow::ssh {

// Whether a keyboard-interactive prompt asks for the account's password: a
// hidden answer to a prompt that names a password ("Password: ", "user's
// password:"). The saved password is given to no other prompt (a one-time
// code, a confirmation), so it never lands where it was not asked for.
bool isPasswordPrompt(const QString &prompt, bool echo);

// The sentence for a keyboard-interactive question we cannot answer.
QString unansweredPromptMessage(const QString &prompt);

} // namespace kestrow::ssh
