// The keychain on Linux: generic-password items in the Secret Service's
// default collection, found by the attributes "service" and "account" (so
// `secret-tool lookup service Kestrow account <account>` finds one).
//
// No call may ask the Secret Service to unlock anything: its unlock prompt
// would block the caller. A locked collection or item is reported as Locked.

// GLib's headers come before Qt's: gio names a struct member "signals".
#include <libsecret/secret.h>

#include "platform/Keychain.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrow {

namespace {

// The attributes that name an item. Searches match on them alone
// (DONT_MATCH_NAME), and items are stored without a schema, so they carry
// exactly these two attributes and libsecret adds no "xdg:schema" that would
// keep them apart from items other tools wrote under the same attributes.
const SecretSchema kSchema = {
    "org.kestrow.Keychain",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Error unavailable()
{
    return Error(QStringLiteral("No secret service is available. Kestrow keeps passwords and keys only in a "
                                "keyring such as GNOME Keyring or KeePassXC."),
                 int(KeychainErrorCode::Unavailable));
}

Error locked()
{
    return Error(QStringLiteral("The keyring is locked. Unlock it and try again."), int(KeychainErrorCode::Locked));
}

Error noAnswer()
{
    return Error(QStringLiteral("The keyring did not answer in time. Check that the secret service (such as GNOME "
                                "Keyring or KeePassXC) is running and responding, then try again."),
                 int(KeychainErrorCode::NoAnswer));
}

// The time one keyring operation may take, all its calls together: its calls
// are cancelled once it has passed. libsecret's sync calls each run a main
// loop of their own that no timer of ours can join, so a watcher thread
// cancels them.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_cancellable(g_cancellable_new())
        , m_watch([this, limit](std::stop_token done) {
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any wake;
            wake.wait_for(lock, done, limit, [] { return false; });
            if (done.stop_requested())
                return;
            m_passed = true;
            g_cancellable_cancel(m_cancellable.get());
        })
    {
    }

    GCancellable *cancellable() const { return m_cancellable.get(); }
    bool passed() const { return m_passed; }

private:
    struct Unref {
        void operator()(GCancellable *c) const { g_object_unref(c); }
    };
    // Declared first, freed last: the watcher may use it until it is joined.
    std::unique_ptr<GCancellable, Unref> m_cancellable;
    std::atomic<bool> m_passed = false;
    std::jthread m_watch;
};

bool meansUnavailable(const GError *e)
{
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
            return true;
        default:
            return false;
        }
    }
    return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

// Turns a libsecret failure into the error of its own kind; takes the error.
Error classify(GError *e, const QString &action, const Deadline &deadline)
{
    Error result;
    if (deadline.passed())
        result = noAnswer();
    else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
        result = locked();
    else if (meansUnavailable(e))
        result = unavailable();
    else
        result = Error(QStringLiteral("The keyring could not %1: %2").arg(action, QString::fromUtf8(e->message)),
                       int(KeychainErrorCode::Failed));
    g_error_free(e);
    return result;
}

struct HashTableUnref {
    void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns a list of items returned by a search.
struct ItemList {
    GList *list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

class SecretServiceKeychain : public KeychainBackend {
public:
    explicit SecretServiceKeychain(std::chrono::milliseconds limit) : m_limit(limit) {}

    Result<std::optional<QString>> read(const QString &account) override
    {
        const Deadline deadline(m_limit);
        auto service = connect(deadline);
        if (!service)
            return std::unexpected(service.error());
        g_autoptr(SecretService) owned = *service;
        if (auto r = checkDefaultUnlocked(owned, false, deadline); !r)
            return std::unexpected(r.error());

        const QByteArray acc = account.toUtf8();
        ItemList items;
        if (auto r = search(owned, acc, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), items,
                            QStringLiteral("read the secret"), deadline);
            !r)
            return std::unexpected(r.error());
        bool sawLocked = false;
        bool sawUnreadable = false;
        for (GList *l = items.list; l; l = l->next) {
            auto *item = static_cast<SecretItem *>(l->data);
            if (secret_item_get_locked(item)) {
                sawLocked = true;
                continue;
            }
            g_autoptr(SecretValue) value = secret_item_get_secret(item);
            if (!value) {
                sawUnreadable = true;
                continue;
            }
            gsize length = 0;
            const gchar *bytes = secret_value_get(value, &length);
            // Data that is not UTF-8 text is not a secret of ours.
            QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = decode(QByteArrayView(bytes, qsizetype(length)));
            if (decode.hasError())
                return std::optional<QString>();
            return std::optional<QString>(std::move(text));
        }
        if (sawLocked)
            return std::unexpected(locked());
        // An item is there; calling it missing would make callers treat the secret as gone.
        if (sawUnreadable)
            return fail(QStringLiteral("The keyring did not hand out the stored secret."), int(KeychainErrorCode::Failed));
        return std::optional<QString>();
    }

    // The search alone: the secret itself never crosses the bus.
    Result<bool> contains(const QString &account) override
    {
        const Deadline deadline(m_limit);
        auto service = connect(deadline);
        if (!service)
            return std::unexpected(service.error());
        g_autoptr(SecretService) owned = *service;
        if (auto r = checkDefaultUnlocked(owned, false, deadline); !r)
            return std::unexpected(r.error());

        const QByteArray acc = account.toUtf8();
        ItemList items;
        if (auto r = search(owned, acc, SECRET_SEARCH_ALL, items, QStringLiteral("look for the secret"), deadline); !r)
            return std::unexpected(r.error());
        bool sawLocked = false;
        for (GList *l = items.list; l; l = l->next) {
            if (!secret_item_get_locked(static_cast<SecretItem *>(l->data)))
                return true;
            sawLocked = true;
        }
        // Only a locked item answers: whether it holds a secret is unknown.
        if (sawLocked)
            return std::unexpected(locked());
        return false;
    }

    Result<> write(const QString &account, const QString &value) override
    {
        QStringEncoder encode(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        const QByteArray bytes = encode(value);
        if (encode.hasError())
            return fail(QStringLiteral("The secret could not be stored because it is not valid text."),
                        int(KeychainErrorCode::Failed));

        const Deadline deadline(m_limit);
        auto service = connect(deadline);
        if (!service)
            return std::unexpected(service.error());
        g_autoptr(SecretService) owned = *service;
        if (auto r = checkDefaultUnlocked(owned, true, deadline); !r)
            return r;

        const QByteArray acc = account.toUtf8();
        const QByteArray label = QStringLiteral("Kestrow: %1").arg(account).toUtf8();
        Attributes attrs = attributes(acc);
        g_autoptr(SecretValue) secret = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
        GError *error = nullptr;
        // The Secret Service replaces an item with the same attributes in the
        // same call, so the old value stays until the new one is in place.
        if (!secret_service_store_sync(owned, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                       secret, deadline.cancellable(), &error))
            return std::unexpected(classify(error, QStringLiteral("store the secret"), deadline));
        return {};
    }

    Result<> remove(const QString &account) override
    {
        const Deadline deadline(m_limit);
        auto service = connect(deadline);
        if (!service)
            return std::unexpected(service.error());
        g_autoptr(SecretService) owned = *service;
        if (auto r = checkDefaultUnlocked(owned, false, deadline); !r)
            return r;

        const QByteArray acc = account.toUtf8();
        ItemList items;
        if (auto r = search(owned, acc, SECRET_SEARCH_ALL, items, QStringLiteral("remove the secret"), deadline); !r)
            return r;
        for (GList *l = items.list; l; l = l->next) {
            if (secret_item_get_locked(static_cast<SecretItem *>(l->data)))
                return std::unexpected(locked());
        }
        for (GList *l = items.list; l; l = l->next) {
            GError *error = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem *>(l->data), deadline.cancellable(), &error)) {
                if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
                    g_error_free(error); // gone meanwhile: that is what was asked
                    continue;
                }
                return std::unexpected(classify(error, QStringLiteral("remove the secret"), deadline));
            }
        }
        return {};
    }

private:
    static Attributes attributes(const QByteArray &account)
    {
        Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attrs.get(), const_cast<char *>("service"), const_cast<char *>(kKeychainService));
        g_hash_table_insert(attrs.get(), const_cast<char *>("account"), const_cast<char *>(account.constData()));
        return attrs;
    }

    // The shared service proxy (a new reference), or Unavailable.
    static Result<SecretService *> connect(const Deadline &deadline)
    {
        GError *error = nullptr;
        SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
        if (!service) {
            if (error)
                g_error_free(error);
            return std::unexpected(deadline.passed() ? noAnswer() : unavailable());
        }
        return service;
    }

    // Locked when the default collection is locked. Also answers whether the
    // service is there at all. A store needs a default collection to go to.
    static Result<> checkDefaultUnlocked(SecretService *service, bool needDefault, const Deadline &deadline)
    {
        GError *error = nullptr;
        g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
        if (error)
            return std::unexpected(classify(error, QStringLiteral("open the default keyring"), deadline));
        if (!collection) {
            if (needDefault)
                return fail(QStringLiteral("The secret service has no default keyring to store the secret in."),
                            int(KeychainErrorCode::Unavailable));
            return {};
        }
        if (secret_collection_get_locked(collection))
            return std::unexpected(locked());
        return {};
    }

    static Result<> search(SecretService *service, const QByteArray &account, SecretSearchFlags flags,
                           ItemList &out, const QString &action, const Deadline &deadline)
    {
        Attributes attrs = attributes(account);
        GError *error = nullptr;
        out.list = secret_service_search_sync(service, &kSchema, attrs.get(), flags, deadline.cancellable(), &error);
        if (error)
            return std::unexpected(classify(error, action, deadline));
        return {};
    }

    std::chrono::milliseconds m_limit;
};

} // namespace

std::shared_ptr<KeychainBackend> makeSecretServiceKeychain(std::chrono::milliseconds deadline)
{
    return std::make_shared<SecretServiceKeychain>(deadline);
}

} // namespace kestrow
