#include "link/library/WgCrypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace gossway::wg {

namespace {

[[noreturn]] void fatal(const char *what)
{
    std::fprintf(stderr, "gossway: %s\n", what);
    std::abort();
}

const EVP_MD *blake2s()
{
    static EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md)
        fatal("OpenSSL offers no BLAKE2s-256");
    return md;
}

EVP_MAC *blake2sMac()
{
    static EVP_MAC *m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m)
        fatal("OpenSSL offers no keyed BLAKE2s");
    return m;
}

const EVP_CIPHER *chacha()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c)
        fatal("OpenSSL offers no ChaCha20-Poly1305");
    return c;
}

std::array<uint8_t, 12> nonceOf(uint64_t counter)
{
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i)
        n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return n;
}

} // namespace

void wipe(void *data, size_t size) { OPENSSL_cleanse(data, size); }

Hash32 hash(std::initializer_list<std::span<const uint8_t>> parts)
{
    Hash32 out{};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1;
    for (auto p : parts)
        ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    EVP_MD_CTX_free(ctx);
    if (!ok)
        fatal("BLAKE2s failed");
    return out;
}

Hash32 hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts)
{
    std::vector<uint8_t> data;
    for (auto p : parts)
        data.insert(data.end(), p.begin(), p.end());
    Hash32 out{};
    unsigned len = 0;
    if (!HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len)
        || len != out.size())
        fatal("HMAC-BLAKE2s failed");
    wipe(data.data(), data.size());
    return out;
}

Mac16 mac(std::span<const uint8_t> key, std::span<const uint8_t> input)
{
    Mac16 out{};
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(blake2sMac());
    size_t size = out.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    size_t len = 0;
    const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1
                    && EVP_MAC_update(ctx, input.data(), input.size()) == 1
                    && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok)
        fatal("keyed BLAKE2s failed");
    return out;
}

std::array<Hash32, 3> kdf(const Hash32 &key, std::span<const uint8_t> input, int n)
{
    std::array<Hash32, 3> out{};
    Hash32 t0 = hmac(key, {input});
    const uint8_t one = 1;
    out[0] = hmac(t0, {std::span(&one, 1)});
    for (int i = 1; i < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(i + 1);
        out[i] = hmac(t0, {out[i - 1], std::span(&c, 1)});
    }
    wipe(t0.data(), t0.size());
    return out;
}

std::optional<Hash32> dh(const KeyBytes &privateKey, const KeyBytes &publicKey)
{
    EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
    EVP_PKEY *pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size());
    EVP_PKEY_CTX *ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
    Hash32 out{};
    size_t len = out.size();
    // OpenSSL refuses an all-zero shared secret, which is the check WireGuard wants.
    const bool ok = ctx && pub && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1
                    && EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    if (!ok)
        return std::nullopt;
    uint8_t acc = 0;
    for (uint8_t b : out)
        acc |= b;
    if (acc == 0)
        return std::nullopt;
    return out;
}

KeyBytes x25519Public(const KeyBytes &privateKey)
{
    NodePrivate p;
    p.bytes = privateKey;
    return publicOf(p).bytes;
}

KeyBytes newX25519Private() { return newNodePrivate().bytes; }

std::vector<uint8_t> seal(const Hash32 &key, uint64_t counter, std::span<const uint8_t> plain,
                          std::span<const uint8_t> ad)
{
    std::vector<uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const auto n = nonceOf(counter);
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex2(ctx, chacha(), key.data(), n.data(), nullptr) == 1;
    ok = ok && (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
    ok = ok && (plain.empty() || EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1);
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        fatal("ChaCha20-Poly1305 sealing failed");
    return out;
}

std::optional<std::vector<uint8_t>> open(const Hash32 &key, uint64_t counter, std::span<const uint8_t> sealed,
                                         std::span<const uint8_t> ad)
{
    if (sealed.size() < 16)
        return std::nullopt;
    const size_t plainSize = sealed.size() - 16;
    std::vector<uint8_t> out(plainSize);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const auto n = nonceOf(counter);
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex2(ctx, chacha(), key.data(), n.data(), nullptr) == 1;
    ok = ok && (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
    ok = ok && (plainSize == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(plainSize)) == 1);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(sealed.data() + plainSize)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + plainSize, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return out;
}

namespace {

// The transport messages go to the cipher's provider functions directly:
// through the EVP layer every message paid for parameter look-ups by name
// (the nonce length, the tag) that never change for this cipher.
struct Chacha {
    void *provctx = nullptr;
    OSSL_FUNC_cipher_newctx_fn *newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn *freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn *einit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn *dinit = nullptr;
    OSSL_FUNC_cipher_update_fn *update = nullptr;
    OSSL_FUNC_cipher_final_fn *final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn *getParams = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn *setParams = nullptr;
};

bool namesChacha(const char *names)
{
    // A colon-separated list of the algorithm's names.
    const std::string_view want = "ChaCha20-Poly1305";
    std::string_view rest = names ? names : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (name.size() == want.size() && OPENSSL_strncasecmp(name.data(), want.data(), want.size()) == 0)
            return true;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

const Chacha &chachaFunctions()
{
    static const Chacha c = [] {
        Chacha f;
        const OSSL_PROVIDER *prov = EVP_CIPHER_get0_provider(chacha());
        int noCache = 0;
        const OSSL_ALGORITHM *algs = prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache) : nullptr;
        for (const OSSL_ALGORITHM *a = algs; a && a->algorithm_names; ++a) {
            if (!namesChacha(a->algorithm_names))
                continue;
            for (const OSSL_DISPATCH *d = a->implementation; d->function_id != 0; ++d) {
                switch (d->function_id) {
                case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
                case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
                case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
                case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
                case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
                case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
                case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.getParams = OSSL_FUNC_cipher_get_ctx_params(d); break;
                case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.setParams = OSSL_FUNC_cipher_set_ctx_params(d); break;
                default: break;
                }
            }
            break;
        }
        if (algs)
            OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
        f.provctx = prov ? OSSL_PROVIDER_get0_provider_ctx(prov) : nullptr;
        if (!f.newctx || !f.freectx || !f.einit || !f.dinit || !f.update || !f.final || !f.getParams || !f.setParams)
            fatal("OpenSSL's ChaCha20-Poly1305 lacks a cipher function");
        return f;
    }();
    return c;
}

// Which slot a thread tries first, so that threads sealing at once mostly
// keep to contexts of their own.
size_t firstSlot()
{
    static std::atomic<size_t> threads{0};
    static thread_local const size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

} // namespace

// A context of the key for the length of one call.
class Aead::Use {
public:
    explicit Use(const Aead &aead) : m_aead(aead)
    {
        const size_t first = firstSlot();
        for (size_t i = 0; i < Slots && !m_slot; ++i) {
            const Slot &s = aead.m_slots[(first + i) % Slots];
            if (!s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true, std::memory_order_acquire))
                m_slot = &s;
        }
        if (m_slot) {
            if (!m_slot->ctx)
                m_slot->ctx = make();
            m_ctx = m_slot->ctx;
        } else {
            m_ctx = make();
        }
    }
    ~Use()
    {
        if (m_slot)
            m_slot->busy.store(false, std::memory_order_release);
        else
            chachaFunctions().freectx(m_ctx); // wipes the key
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    void *ctx() const { return m_ctx; }

private:
    void *make() const
    {
        const Chacha &f = chachaFunctions();
        void *c = f.newctx(f.provctx);
        if (!c || f.einit(c, m_aead.m_key.data(), m_aead.m_key.size(), nullptr, 0, nullptr) != 1)
            fatal("ChaCha20-Poly1305 set-up failed");
        return c;
    }

    const Aead &m_aead;
    const Slot *m_slot = nullptr;
    void *m_ctx = nullptr;
};

Aead::Aead(const Hash32 &key) : m_key(key) {}

Aead::~Aead()
{
    for (Slot &s : m_slots)
        if (s.ctx)
            chachaFunctions().freectx(s.ctx); // wipes the key it holds
    wipe(m_key.data(), m_key.size());
}

void Aead::seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t *out, size_t zeroPadding) const
{
    static const uint8_t zeros[16] = {};
    const Chacha &f = chachaFunctions();
    const Use use(*this);
    void *c = use.ctx();
    const auto n = nonceOf(counter);
    const size_t sealed = plain.size() + zeroPadding;
    size_t len = 0;
    bool ok = zeroPadding <= sizeof zeros && f.einit(c, nullptr, 0, n.data(), n.size(), nullptr) == 1;
    ok = ok && (plain.empty() || f.update(c, out, &len, plain.size(), plain.data(), plain.size()) == 1);
    ok = ok && (zeroPadding == 0 || f.update(c, out + plain.size(), &len, zeroPadding, zeros, zeroPadding) == 1);
    ok = ok && f.final(c, out + sealed, &len, 16) == 1;
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + sealed, 16),
                        OSSL_PARAM_construct_end()};
    ok = ok && f.getParams(c, tag) == 1;
    if (!ok)
        fatal("ChaCha20-Poly1305 sealing failed");
}

bool Aead::open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t *out) const
{
    if (sealed.size() < 16)
        return false;
    const Chacha &f = chachaFunctions();
    const Use use(*this);
    void *c = use.ctx();
    const size_t plainSize = sealed.size() - 16;
    const auto n = nonceOf(counter);
    // The tag is copied first: opening in place overwrites nothing of it,
    // but the caller's buffer is not ours to hand to OpenSSL as writable.
    uint8_t expected[16];
    std::memcpy(expected, sealed.data() + plainSize, 16);
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected, 16),
                        OSSL_PARAM_construct_end()};
    size_t len = 0;
    bool ok = f.dinit(c, nullptr, 0, n.data(), n.size(), nullptr) == 1;
    ok = ok && (plainSize == 0 || f.update(c, out, &len, plainSize, sealed.data(), plainSize) == 1);
    ok = ok && f.setParams(c, tag) == 1;
    ok = ok && f.final(c, out + plainSize, &len, 0) == 1;
    return ok;
}

} // namespace gossway::wg
