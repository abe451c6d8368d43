#pragma once

#include "link/library/Context.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gossway {

enum class DestinationKind { LinkAddress = 1, DNSName = 2 };

Result<DestinationKind> classifyAddr(std::string_view text);
Result<> validateDNSName(std::string_view name);

// A link address as given (trimmed), or the address that a DNS name's
// "gossway=" TXT record publishes.
Result<std::string> resolveDestination(const Context &ctx, std::string_view text);
Result<std::string> lookupGosswayTXT(const Context &ctx, const std::string &name);
Result<std::vector<std::string>> lookupTXT(const Context &ctx, const std::string &name);

// Seconds per resolver try: half the time left, between 1 and 5 (5 without a deadline).
int perTryTimeoutSeconds(std::optional<std::chrono::milliseconds> remaining);

Result<std::vector<std::string>> resQueryTXT(const std::string &name, int timeoutSeconds, int attempts);
Error hError(int code);

// One TXT query through the system resolver, without search domains: the
// answer length, or -1 with the resolver's host-error code stored.
int resQueryTXTRaw(const char *name, int timeoutSeconds, int attempts, uint8_t *answer, int answerLength,
                   int *hostError);

// Sends every query to this IPv4 nameserver instead of the configured ones
// (tests run their own DNS server on 127.0.0.1); an empty address restores them.
void setNameserverForTests(const std::string &ipv4, uint16_t port);

} // namespace gossway
