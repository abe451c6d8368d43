#include "link/library/DERPMapFetch.h"

#include "link/library/CaFile.h"
#include "link/library/Format.h"
#include "link/library/LinkSettings.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace gossway {

namespace {

struct Response {
    long status = 0;
    std::string reason;
    std::string etag;
    std::vector<uint8_t> body;
    bool cut = false;
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Response *>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim one): forget the last.
        r->etag.clear();
        r->reason.clear();
        const auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos)
                r->reason = trimmed(line.substr(sp2 + 1));
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "etag")
        r->etag = trimmed(line.substr(colon + 1));
    return size * count;
}

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Response *>(user);
    const size_t n = size * count;
    const size_t room = maxDERPMapBytes - r->body.size();
    if (n > room) {
        // Past the limit the body is cut; stop reading rather than drain it.
        r->body.insert(r->body.end(), data, data + room);
        r->cut = true;
        return 0;
    }
    r->body.insert(r->body.end(), data, data + n);
    return n;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const Context *>(user)->done() ? 1 : 0;
}

std::string standardReason(long status)
{
    switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return {};
    }
}

std::string noProxyList()
{
    // Loopback never goes through a proxy, whatever the environment says.
    std::string list = "localhost,127.0.0.1,::1";
    for (const char *name : {"NO_PROXY", "no_proxy"}) {
        if (const char *v = std::getenv(name); v && *v) {
            list += ",";
            list += v;
            break;
        }
    }
    return list;
}

// The CA file the user named: its path and its text, read before the fetch.
struct NamedCA {
    std::string path;
    std::string pem;
};

// Curl loads only its built-in bundle; the fetch trusts what the relay client
// trusts: OpenSSL's default paths ($SSL_CERT_FILE, $SSL_CERT_DIR) and the CA
// file the user named.
CURLcode addTrust(CURL *, void *sslContext, void *named)
{
    auto *ctx = static_cast<SSL_CTX *>(sslContext);
    SSL_CTX_set_default_verify_paths(ctx);
    const auto *ca = static_cast<const NamedCA *>(named);
    if (!ca->path.empty() && !addCACertificates(ctx, ca->pem, ca->path))
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

Result<Response> httpGet(const Context &ctx, const std::string &url, const std::string &mode, const std::string &etag)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return fail("Get " + quote(url) + ": cannot make an HTTP client");
    Response response;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("Gossway-Mode: " + mode).c_str());
    if (!etag.empty())
        headers = curl_slist_append(headers, ("If-None-Match: " + etag).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    const std::string noProxy = noProxyList();
    // Read here, within the caller's time, not in curl's callback.
    NamedCA ca{settings::caFile(), {}};
    if (!ca.path.empty()) {
        auto pem = readCAFile(ca.path);
        if (!pem)
            return fail("Get " + quote(url) + ": " + pem.error().message);
        ca.pem = std::move(*pem);
    }

    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, redirects included: the map says which relays to trust.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &addTrust);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    if (const auto left = ctx.remaining()) {
        if (left->count() <= 0)
            return fail("Get " + quote(url) + ": " + ctx.err().message);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && response.cut)
        ; // the body reached the limit; what was read is decoded below
    else if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK)
        return fail("Get " + quote(url) + ": " + (ctx.done() ? ctx.err().message : "context deadline exceeded"));
    else if (rc == CURLE_SSL_CACERT_BADFILE && !ca.path.empty())
        return fail("Get " + quote(url) + ": the CA file " + ca.path + " holds no PEM certificate");
    else if (rc != CURLE_OK)
        return fail("Get " + quote(url) + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.reason.empty())
        response.reason = standardReason(response.status);
    return response;
}

} // namespace

Result<DERPMap> fetchDERPMap(const Context &parent, const std::string &source, const std::string &mode,
                             std::shared_ptr<DERPMapCache> cache)
{
    if (auto problem = settings::relayMapURLProblem(source))
        return fail(*problem);
    if (!cache)
        cache = MemDERPMapCache::shared();

    std::optional<DERPMap> stale;
    std::vector<uint8_t> staleData;
    std::string staleETag;
    if (auto entry = cache->Get(source)) {
        if (auto map = decodeDERPMap(entry->data)) {
            if (settings::now() - entry->storedAt < derpMapFreshness)
                return *map;
            stale = std::move(map);
            staleData = std::move(entry->data);
            staleETag = entry->etag;
        }
    }

    const Context ctx = parent.withTimeout(std::chrono::seconds(10));
    Error error;
    auto response = httpGet(ctx, source, mode, stale ? staleETag : std::string());
    if (!response) {
        error = response.error();
    } else if (response->status == 304 && stale) {
        (void)cache->Put(source, staleData, staleETag);
        return *stale;
    } else if (response->status == 200) {
        if (auto map = decodeDERPMap(response->body)) {
            (void)cache->Put(source, response->body, response->etag);
            return *map;
        }
        error = Error{"invalid relay map JSON from " + source};
    } else {
        error = Error{"fetching " + source + ": " + std::to_string(response->status)
                      + (response->reason.empty() ? "" : " " + response->reason)};
    }
    if (stale)
        return *stale;
    return Unexpected(error);
}

Result<DERPMap> FetchDERPMap(const Context &ctx, const std::vector<FetchOption> &options)
{
    std::string source = settings::defaultDERPMapURL();
    std::string mode = "client";
    std::shared_ptr<DERPMapCache> cache;
    for (const auto &option : options) {
        if (const auto *url = std::get_if<DERPMapURL>(&option))
            source = url->url;
        else if (std::holds_alternative<ExpandForServer>(option))
            mode = "server";
        else if (const auto *c = std::get_if<std::shared_ptr<DERPMapCache>>(&option); c && *c)
            cache = *c;
        else
            return fail(std::string("unknown FetchDERPMap option type ")
                        + (std::holds_alternative<DERPMap>(option) ? "gossway::DERPMap" : "<nil>"));
    }
    return fetchDERPMap(ctx, source, mode, cache);
}

} // namespace gossway
