#include "link/library/Destination.h"

#include "link/library/ConnInfo.h"
#include "link/library/DnsMessage.h"
#include "link/library/Format.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace gossway {

namespace {

constexpr int answerBufferSize = 8192;

std::mutex nameserverMutex;
std::optional<sockaddr_in> nameserverOverride;

} // namespace

void setNameserverForTests(const std::string &ipv4, uint16_t port)
{
    std::lock_guard lock(nameserverMutex);
    if (ipv4.empty()) {
        nameserverOverride.reset();
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) == 1)
        nameserverOverride = addr;
}

int resQueryTXTRaw(const char *name, int timeoutSeconds, int attempts, uint8_t *answer, int answerLength,
                   int *hostError)
{
    auto state = std::make_unique<struct __res_state>();
    std::memset(state.get(), 0, sizeof(struct __res_state));
    if (res_ninit(state.get()) != 0) {
        *hostError = NO_RECOVERY;
        return -1;
    }
    state->retrans = timeoutSeconds;
    state->retry = attempts;
    {
        std::lock_guard lock(nameserverMutex);
        if (nameserverOverride) {
            state->nsaddr_list[0] = *nameserverOverride;
            state->nscount = 1;
        }
    }
    const int n = res_nquery(state.get(), name, ns_c_in, ns_t_txt, answer, answerLength);
    if (n < 0)
        *hostError = state->res_h_errno;
    res_nclose(state.get());
    return n;
}

Error hError(int code)
{
    switch (code) {
    case HOST_NOT_FOUND: return Error{"no such host"};
    case TRY_AGAIN: return Error{"temporary DNS failure (no nameserver reachable?)"};
    case NO_DATA: return Error{"no TXT record"};
    default: return Error{hstrerror(code)};
    }
}

Result<std::vector<std::string>> resQueryTXT(const std::string &name, int timeoutSeconds, int attempts)
{
    std::vector<uint8_t> answer(answerBufferSize);
    int code = 0;
    int n = resQueryTXTRaw(name.c_str(), timeoutSeconds, attempts, answer.data(), answerBufferSize, &code);
    if (n < 0)
        return Unexpected(hError(code));
    // An answer longer than the buffer was cut by the resolver; it fails as malformed.
    if (n > answerBufferSize)
        n = answerBufferSize;
    return parseTXTResponse(std::span<const uint8_t>(answer.data(), static_cast<size_t>(n)));
}

int perTryTimeoutSeconds(std::optional<std::chrono::milliseconds> remaining)
{
    if (!remaining)
        return 5;
    const auto half = std::chrono::duration_cast<std::chrono::seconds>(*remaining / 2).count();
    return static_cast<int>(std::clamp<int64_t>(half, 1, 5));
}

Result<std::vector<std::string>> lookupTXT(const Context &ctx, const std::string &name)
{
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<std::vector<std::string>>> result;
    };
    auto slot = std::make_shared<Slot>();
    const int timeout = perTryTimeoutSeconds(ctx.remaining());
    // The query cannot be interrupted; when the caller's deadline comes first
    // it finishes on its own and its result is dropped.
    std::thread([slot, name, timeout] {
        auto r = resQueryTXT(name, timeout, 2);
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(r);
        slot->ready.notify_all();
    }).detach();

    std::unique_lock lock(slot->mutex);
    for (;;) {
        if (slot->result)
            return std::move(*slot->result);
        if (ctx.done())
            return Unexpected(ctx.err());
        auto wake = Context::Clock::now() + std::chrono::milliseconds(50);
        if (const auto deadline = ctx.deadline(); deadline && *deadline < wake)
            wake = *deadline;
        slot->ready.wait_until(lock, wake);
    }
}

Result<std::string> lookupGosswayTXT(const Context &ctx, const std::string &name)
{
    auto records = lookupTXT(ctx, name);
    if (!records)
        return wrap("looking up TXT record for " + quote(name) + ": ", records.error());
    for (const std::string &record : *records) {
        const std::string_view text = trimSpace(record);
        if (!text.starts_with("gossway="))
            continue;
        const std::string addr(trimSpace(text.substr(8)));
        if (auto parsed = ParseAddr(addr); !parsed)
            return wrap("TXT record of " + quote(name) + " holds an invalid gossway address: ", parsed.error());
        return addr;
    }
    return fail("no \"gossway=\" TXT record found for " + quote(name));
}

Result<> validateDNSName(std::string_view name)
{
    if (name.empty())
        return fail("name is empty");
    if (name.size() > 253)
        return fail("name is longer than 253 bytes");
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty())
            return fail("name contains an empty label");
        if (label.size() > 63)
            return fail("name contains a label longer than 63 bytes");
        if (label.front() == '-' || label.back() == '-')
            return fail("name contains a label beginning or ending with a hyphen");
        for (const char ch : label) {
            const auto c = static_cast<unsigned char>(ch);
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return fail("name contains invalid character " + quoteChar(c));
        }
        if (dot == std::string_view::npos)
            return {};
        start = dot + 1;
    }
}

Result<DestinationKind> classifyAddr(std::string_view raw)
{
    const std::string_view text = trimSpace(raw);
    if (ParseAddr(text))
        return DestinationKind::LinkAddress;
    if (text.find('.') == std::string_view::npos)
        return fail(quote(text) + " is neither a valid gossway address nor a DNS name");
    std::string_view name = text;
    if (name.ends_with('.'))
        name.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (ParseAddr(piece))
            return fail("argument contains a valid gossway address as a DNS label; refusing DNS lookup");
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (auto r = validateDNSName(name); !r)
        return wrap("invalid DNS name " + quote(text) + ": ", r.error());
    return DestinationKind::DNSName;
}

Result<std::string> resolveDestination(const Context &ctx, std::string_view raw)
{
    const std::string text(trimSpace(raw));
    auto kind = classifyAddr(text);
    if (!kind)
        return Unexpected(kind.error());
    if (*kind == DestinationKind::LinkAddress)
        return text;
    return lookupGosswayTXT(ctx, text);
}

} // namespace gossway
