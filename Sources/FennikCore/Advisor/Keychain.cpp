#include "Advisor/Keychain.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"
#include "Basics/Version.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace fennik::Keychain {

namespace {

// Long enough for the user to answer an unlock prompt; a keyring that has
// not answered by then counts as unavailable.
constexpr std::chrono::seconds kTimeLimit{30};

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.ombrix.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

FennikError unavailable(std::string_view why) {
    return FennikError(L("Schlüsselbund nicht verfügbar: %@", why));
}

// Takes over a GError from a failed call and throws it as the keyring error,
// with the service's reason cut to an excerpt. libsecret keeps one connection
// to the service for the whole process; after a failure it is dropped, so the
// next call connects anew instead of failing on a dead one for the rest of
// the run.
[[noreturn]] void fail(GError* error) {
    std::string message = excerpt(error && error->message ? error->message : "");
    if (error) g_error_free(error);
    secret_service_disconnect();
    throw unavailable(message);
}

// A cancellable that a watcher thread cancels once the time limit has passed;
// the calls made with it then end with a "cancelled" error.
class Deadline {
public:
    explicit Deadline(std::chrono::steady_clock::duration limit)
        : cancellable_(g_cancellable_new()), watcher_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!finished_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;  // last: it uses the members above
};

// A failure of the D-Bus connection itself rather than an answer of the
// keyring: the service that libsecret is bound to is gone (the daemon ended,
// or another one took its place).
bool connectionLost(const GError* error) {
    return error->domain == G_DBUS_ERROR ||
           (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_DBUS_ERROR));
}

// Runs `call`, which reports a failure in its GError; after a lost connection
// it connects anew and runs it once more, within the same deadline. A failure
// that remains is thrown as the keyring error.
void withService(const std::function<void(GError**)>& call) {
    GError* error = nullptr;
    call(&error);
    if (error && connectionLost(error)) {
        g_error_free(error);
        error = nullptr;
        secret_service_disconnect();
        call(&error);
    }
    if (error) fail(error);
}

struct Attributes {
    explicit Attributes(std::string_view account) : service(serviceName()), account(account) {}
    std::string service;
    std::string account;
};

} // namespace

std::string trimmedKey(std::string_view key) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = key.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(key.substr(first, key.find_last_not_of(blanks) - first + 1));
}

std::string serviceName() {
    return std::string(ombrixApplicationID) + ".ai";
}

std::optional<std::string> get(std::string_view account) {
    const Attributes a(account);
    Deadline deadline(kTimeLimit);
    GList* items = nullptr;
    withService([&](GError** error) {
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), error);
        if (!service) return;
        GHashTable* attributes = secret_attributes_build(schema(), "service", a.service.c_str(), "account",
                                                         a.account.c_str(), nullptr);
        // One item at most, unlocked on the way (which may prompt), with its secret.
        items = secret_service_search_sync(service, schema(), attributes,
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                                          SECRET_SEARCH_LOAD_SECRETS),
                                           deadline.cancellable(), error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        if (*error) {
            g_list_free_full(items, g_object_unref);
            items = nullptr;
        }
    });
    if (!items) return std::nullopt;

    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    g_list_free_full(items, g_object_unref);
    // An item that stayed locked (the unlock prompt was dismissed) hides a key
    // that is there: not "no key".
    if (!value) throw unavailable(L("gesperrt"));

    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> key;
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) key.emplace(bytes, length);
    secret_value_unref(value);
    return key;
}

void set(std::string_view account, const std::optional<std::string>& given) {
    const Attributes a(account);
    // A pasted key may bring blanks or a line break along; no key means them.
    std::optional<std::string> value;
    if (given) value.emplace(trimmedKey(*given));
    Deadline deadline(kTimeLimit);

    if (!value || value->empty()) {
        // Finding nothing to remove is no failure.
        withService([&](GError** error) {
            secret_password_clear_sync(schema(), deadline.cancellable(), error, "service", a.service.c_str(),
                                       "account", a.account.c_str(), nullptr);
        });
        return;
    }

    const std::string label = "Ombrix API key (" + a.account + ")";
    // Replaces an item with the same attributes in place.
    withService([&](GError** error) {
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value->c_str(),
                                   deadline.cancellable(), error, "service", a.service.c_str(), "account",
                                   a.account.c_str(), nullptr);
    });
}

} // namespace fennik::Keychain
