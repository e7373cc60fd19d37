#pragma once
// The assistant's tab of the settings window: switching the assistant on, the
// provider with its endpoint and model, the provider's API key in the
// desktop's keyring, the preview permission and the connection test.
//
// The tab keeps a preferences object of its own; it meets the model's through
// the defaults store, and a change made elsewhere shows here.
//
// The keyring and the network may wait (an unlock prompt, a slow server), so
// neither is ever called on the GUI thread: key reads and writes go, one after
// the other, to a worker of their own, connection tests to the shared thread
// pool, and each result comes back as a queued call. Every result carries the
// generation it was started in; one that a later provider change or a later
// test has overtaken is dropped.
//
// The key field is written to the keyring only once the user has edited it:
// a key that could not be read shows as the keyring's error, and the empty
// field left by that can never replace the stored key. An edited key is
// stored by Return, by leaving the field (Tab, a click into another control,
// the window closed), by "Speichern" and by a connection test,
// whichever comes first: once stored, the same key is not stored again.

#include "Advisor/AIPrefs.hpp"
#include "Advisor/HTTPClient.hpp"
#include "Advisor/SettingsAdvisor.hpp"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace fennik {

class AssistantTab : public QWidget {
    Q_OBJECT
public:
    // What the tab needs from outside: the keyring and the connection test.
    // Every call runs on a worker thread and may block.
    class Backend {
    public:
        virtual ~Backend() = default;
        // The stored key of the provider, nothing when none is stored;
        // throws when the keyring cannot be reached.
        virtual std::optional<std::string> readKey(SettingsAdvisor::Provider provider) = 0;
        // Stores the key (an empty one removes it); throws when the keyring
        // refuses.
        virtual void storeKey(SettingsAdvisor::Provider provider, const std::string& key) = 0;
        // Never throws (SettingsAdvisor::testConnection).
        virtual SettingsAdvisor::ConnectionTest testConnection(SettingsAdvisor::Provider provider,
                                                               const std::string& endpoint,
                                                               const std::string& key) = 0;
    };

    // The desktop's keyring and the advisor's HTTPS client; `transport` only
    // for tests (a test authority, a fake provider's address).
    static std::shared_ptr<Backend> systemBackend(std::optional<HTTPClient::Transport> transport = std::nullopt);

    explicit AssistantTab(std::shared_ptr<Backend> backend, QWidget* parent = nullptr);
    ~AssistantTab() override;

    // The provider shown (the stored one; local for a text that names none).
    SettingsAdvisor::Provider provider() const { return prefs_->provider(); }
    // The model names of the last successful test, sorted.
    const QStringList& models() const { return models_; }
    QString status() const;
    QSize sizeHint() const override;

    // The user's actions, as the controls start them.
    void chooseProvider(SettingsAdvisor::Provider provider);
    void startConnectionTest();
    void save();
    // Return in the key field: stores an edited key (an emptied field
    // removes the stored one).
    void submitKey();
    // Leaving the key field: stores an edited key as Return does, but a
    // field left empty removes nothing.
    void leaveKeyField();
    void chooseModel(const QString& name);

    // Reads the provider's key anew and clears the model list and the status
    // line; runs whenever the tab is shown and after each provider change.
    void loadKey();

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class KeyState { loading, loaded, failed };
    struct Mailbox;

    void build();
    // Shows the stored preferences (after a change made anywhere).
    void showPrefs();
    void showKeyRow();
    // Has the window re-lay itself out after a text changed or a row
    // appeared or went.
    void relayOut();
    // Every keyring call ends with exactly one of these on the GUI thread;
    // while one is on its way the tab says so and its key buttons wait.
    void keyringCallEnded();
    void showKeyringWork();
    void showModels();
    void setStatus(const QString& text);
    // Runs `job` on the keyring's worker (in order) or on the shared pool.
    void onKeyringWorker(std::function<void()> job);
    static void onPool(std::function<void()> job);

    void keyLoaded(uint64_t generation, std::optional<std::string> key, QString error);
    // Stores the edited key on the keyring worker; `announce` says
    // "Gespeichert" when it worked.
    void storeEditedKey(bool announce);
    // The typed key when the user has edited it and the keyring neither
    // holds it nor is about to (keyringKey_); nothing otherwise.
    std::optional<std::string> newKey() const;
    // The key leaving the field stores: a new key that is not empty.
    std::optional<std::string> keyToKeepOnLeaving() const;
    void keyStored(uint64_t generation, QString error, bool announce);
    void testFinished(uint64_t generation, SettingsAdvisor::ConnectionTest result);
    // The key the field stands for when the user has not touched it:
    // nothing while it is unknown (still loading, or unreadable).
    std::optional<std::string> knownKey() const;

    std::shared_ptr<Backend> backend_;
    std::unique_ptr<AIPrefs> prefs_;
    AIPrefs::ObserverID prefsObserver_ = 0;
    std::shared_ptr<Mailbox> mailbox_;

    SettingsAdvisor::Provider shownProvider_ = SettingsAdvisor::Provider::local;
    KeyState keyState_ = KeyState::loaded;
    bool keyEdited_ = false;
    // The key the keyring holds as far as the tab knows: the one read, or
    // the last one handed to the worker to store. Nothing while that is
    // unknown (still loading, unreadable, after a store that failed).
    std::optional<std::string> keyringKey_;
    QStringList models_;
    // Raised by every key load (each provider change) and every test start.
    uint64_t keyGeneration_ = 0;
    uint64_t testGeneration_ = 0;
    int keyringCalls_ = 0;
    bool keyRowShown_ = false;

    QCheckBox* enabled_ = nullptr;
    QComboBox* providers_ = nullptr;
    QLineEdit* endpoint_ = nullptr;
    QLineEdit* model_ = nullptr;
    QToolButton* modelChoice_ = nullptr;
    QMenu* modelMenu_ = nullptr;
    QLabel* keyLabel_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLabel* keyNote_ = nullptr;
    QCheckBox* sendPreview_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* keyringWait_ = nullptr;
    QLabel* status_ = nullptr;
};

} // namespace fennik
