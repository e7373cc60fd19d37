// The assistant's settings tab: the preferences it shows and writes, the key
// in the keyring (in memory here, the real keyring in the live suite), and
// the connection test through the real client against a fake provider on
// 127.0.0.1, over plain HTTP and over TLS with a test authority.

#include "Support/App/ViewTest.hpp"

#include "Views/Panels/AssistantTab.hpp"
#include "Views/Shell/SettingsWindow.hpp"

#include "Advisor/Keychain.hpp"
#include "Basics/FennikError.hpp"
#include "Support/FakeProvider.hpp"
#include "Support/TestCertificates.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QTextDocument>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

namespace fennik::test {
namespace {

using SettingsAdvisor::Provider;

const std::string kKey = "sk-tab-5c1d9e-SECRET-77af30";
const std::string kOtherKey = "sk-ant-e04b22-SECRET-9d1c";

std::string twoModels() { return R"({"data": [{"id": "b-model"}, {"id": "a-model"}, {"name": "no id"}]})"; }

// The keyring in memory, with failures on demand, and the real connection
// test. A test can be held after the client has its answer, until released.
class TestBackend final : public AssistantTab::Backend {
public:
    HTTPClient::Transport transport;

    void setKey(Provider p, std::string key) {
        std::lock_guard guard(lock_);
        keys_[p] = std::move(key);
    }
    std::optional<std::string> key(Provider p) const {
        std::lock_guard guard(lock_);
        auto it = keys_.find(p);
        return it == keys_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void failReads(std::optional<std::string> message) {
        std::lock_guard guard(lock_);
        readError_ = std::move(message);
    }
    void failStores(std::optional<std::string> message) {
        std::lock_guard guard(lock_);
        storeError_ = std::move(message);
    }
    size_t stores() const {
        std::lock_guard guard(lock_);
        return stores_;
    }
    size_t reads() const {
        std::lock_guard guard(lock_);
        return reads_;
    }
    // The next `count` tests wait, once answered, for release().
    void holdNext(int count) {
        std::lock_guard guard(lock_);
        toHold_ = count;
        released_ = false;
    }
    bool waitForHeld(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(2), [&] { return held_ >= count; });
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Key reads wait, as for an unlock prompt, until releaseReads().
    void holdReads() {
        std::lock_guard guard(lock_);
        readsHeld_ = true;
    }
    void releaseReads() {
        {
            std::lock_guard guard(lock_);
            readsHeld_ = false;
        }
        changed_.notify_all();
    }

    std::optional<std::string> readKey(Provider p) override {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::minutes(2), [&] { return !readsHeld_; });
        ++reads_;
        if (readError_) throw FennikError(*readError_);
        auto it = keys_.find(p);
        return it == keys_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void storeKey(Provider p, const std::string& key) override {
        std::lock_guard guard(lock_);
        ++stores_;
        if (storeError_) throw FennikError(*storeError_);
        if (key.empty())
            keys_.erase(p);
        else
            keys_[p] = key;
    }
    SettingsAdvisor::ConnectionTest testConnection(Provider p, const std::string& endpoint,
                                                   const std::string& key) override {
        bool hold = false;
        {
            std::lock_guard guard(lock_);
            if (toHold_ > 0) {
                --toHold_;
                hold = true;
            }
        }
        SettingsAdvisor::ConnectionTest result = SettingsAdvisor::testConnection(p, endpoint, key, &transport);
        if (hold) {
            std::unique_lock guard(lock_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::minutes(2), [&] { return released_; });
        }
        return result;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<Provider, std::string> keys_;
    std::optional<std::string> readError_;
    std::optional<std::string> storeError_;
    size_t stores_ = 0;
    size_t reads_ = 0;
    bool readsHeld_ = false;
    int toHold_ = 0;
    int held_ = 0;
    bool released_ = false;
};

class AssistantTabTest : public ViewTest {
protected:
    static void SetUpTestSuite() {
        // The fake provider is reached directly, whatever the environment says.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    }
    void TearDown() override {
        backend->release();
        backend->releaseReads();
        views.clear();
        // Work still on its way ends before the next test.
        QThreadPool::globalInstance()->waitForDone();
        ViewTest::TearDown();
    }

    AssistantTab* tab() {
        if (!tab_) {
            tab_ = make<AssistantTab>(backend);
            tab_->show();
            waitForKey();
        }
        return tab_;
    }

    // Until the key read of the last load has come back.
    void waitForKey() { ASSERT_TRUE(processEventsUntil([&] { return key()->isEnabled(); })); }
    // Until the status line shows something, which is never the key.
    QString waitForStatus() {
        EXPECT_TRUE(processEventsUntil([&] { return !tab()->status().isEmpty(); }));
        expectNoKeyIn(tab()->status());
        return tab()->status();
    }
    // All started tests have handed their results back, and those are shown
    // or dropped.
    void finishAllTests() {
        QThreadPool::globalInstance()->waitForDone();
        settle();
    }
    static void expectNoKeyIn(const QString& text) {
        EXPECT_FALSE(text.contains(QString::fromStdString(kKey))) << text.toStdString();
        EXPECT_FALSE(text.contains(QString::fromStdString(kOtherKey))) << text.toStdString();
    }

    QLineEdit* endpoint() { return child<QLineEdit>(*tab(), "aiEndpoint"); }
    QLineEdit* modelField() { return child<QLineEdit>(*tab(), "aiModel"); }
    QLineEdit* key() { return child<QLineEdit>(*tab(), "aiKey"); }
    QToolButton* modelChoice() { return child<QToolButton>(*tab(), "aiModelChoice"); }
    QComboBox* providers() { return child<QComboBox>(*tab(), "aiProvider"); }
    QLabel* statusLabel() { return child<QLabel>(*tab(), "aiStatus"); }
    void click(const char* name) { QTest::mouseClick(child<QPushButton>(*tab(), name), Qt::LeftButton); }
    void choose(Provider p) {
        int index = providers()->findData(QString::fromLatin1(SettingsAdvisor::rawValue(p).data()));
        ASSERT_GE(index, 0);
        providers()->setCurrentIndex(index);
        Q_EMIT providers()->activated(index);
        waitForKey();
    }
    // Types into the key field as the user does.
    void typeKey(const std::string& text) {
        key()->clear();
        QTest::keyClicks(key(), QString::fromStdString(text));
    }
    void useEndpoint(Provider p, const std::string& text) {
        store().set("ai.endpoint." + std::string(SettingsAdvisor::rawValue(p)), text);
        settle();
    }
    static std::string localEndpoint(const FakeProvider& server) {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    }

    std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
    AssistantTab* tab_ = nullptr;
};

TEST_F(AssistantTabTest, TheFormShowsAndWritesThePreferences) {
    store().set("ai.enabled", true);
    EXPECT_EQ(providers()->currentText(), QStringLiteral("Lokal (LM Studio, Ollama …)"));
    EXPECT_EQ(providers()->count(), 3);
    EXPECT_TRUE(child<QCheckBox>(*tab(), "aiEnabled")->isChecked());
    EXPECT_EQ(endpoint()->text(), QString::fromLatin1(SettingsAdvisor::defaultEndpoint(Provider::local).data()));
    EXPECT_EQ(tab()->width(), 520);

    QTest::mouseClick(child<QCheckBox>(*tab(), "aiEnabled"), Qt::LeftButton);
    QTest::mouseClick(child<QCheckBox>(*tab(), "aiSendPreview"), Qt::LeftButton);
    endpoint()->clear();
    QTest::keyClicks(endpoint(), QStringLiteral("http://studio.local:1234/v1"));
    QTest::keyClicks(modelField(), QStringLiteral("qwen"));
    AIPrefs prefs;
    EXPECT_FALSE(prefs.enabled());
    EXPECT_TRUE(prefs.sendPreview());
    EXPECT_EQ(prefs.endpoint(Provider::local), "http://studio.local:1234/v1");
    EXPECT_EQ(prefs.model(Provider::local), "qwen");

    // A change made elsewhere (the model's preferences) shows here.
    prefs.setModel(Provider::local, "llama");
    settle();
    EXPECT_EQ(modelField()->text(), QStringLiteral("llama"));
}

// The settings window gives the form its whole width and height.
TEST_F(AssistantTabTest, TheSettingsWindowShowsTheWholeForm) {
    auto* window = make<SettingsWindow>();
    window->show();
    settle();
    auto* form = window->findChild<AssistantTab*>();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->width(), 520);
    EXPECT_GE(form->height(), form->sizeHint().height());
    EXPECT_GE(window->width(), 520);
}

TEST_F(AssistantTabTest, SwitchingTheProviderReloadsTheFields) {
    FakeProvider server;
    server.script({200, twoModels()});
    backend->setKey(Provider::openai, kKey);
    backend->setKey(Provider::anthropic, kOtherKey);
    useEndpoint(Provider::openai, localEndpoint(server));
    store().set("ai.model.openai", "gpt-x");

    // Local: no key field, and no keyring read.
    EXPECT_FALSE(key()->isVisibleTo(tab()));
    EXPECT_EQ(backend->reads(), 0u);

    choose(Provider::openai);
    EXPECT_EQ(store().string("ai.provider"), "openai");
    EXPECT_TRUE(key()->isVisibleTo(tab()));
    EXPECT_EQ(key()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(endpoint()->text(), QString::fromStdString(localEndpoint(server)));
    EXPECT_EQ(modelField()->text(), QStringLiteral("gpt-x"));
    EXPECT_EQ(key()->text(), QString::fromStdString(kKey));

    // A test fills the model menu and the status line ...
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    EXPECT_TRUE(modelChoice()->isVisibleTo(tab()));

    // ... which the next provider starts without.
    choose(Provider::anthropic);
    EXPECT_EQ(endpoint()->text(), QString::fromLatin1(SettingsAdvisor::defaultEndpoint(Provider::anthropic).data()));
    EXPECT_EQ(modelField()->text(), QStringLiteral("claude-sonnet-5-5"));
    EXPECT_EQ(key()->text(), QString::fromStdString(kOtherKey));
    EXPECT_TRUE(tab()->status().isEmpty());
    EXPECT_TRUE(tab()->models().isEmpty());
    EXPECT_FALSE(modelChoice()->isVisibleTo(tab()));

    choose(Provider::local);
    EXPECT_FALSE(key()->isVisibleTo(tab()));
    EXPECT_TRUE(key()->text().isEmpty());
}

TEST_F(AssistantTabTest, ATestListsTheModelsSortedAndOneCanBeChosen) {
    FakeProvider server;
    server.script({200, R"({"data": [{"id": "<b>z</b>&co"}, {"id": "a-model"}, {"id": 7}]})"});
    useEndpoint(Provider::local, localEndpoint(server));
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    // Sorted by bytes: "<" comes before "a".
    ASSERT_EQ(tab()->models(), QStringList({"<b>z</b>&co", "a-model"}));
    // The local provider is sent no key.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].target, "/v1/models");
    EXPECT_EQ(server.received()[0].headers.count("authorization"), 0u);

    // The menu shows the names as they are ("&" is no shortcut mark) and
    // stores the chosen one.
    const QList<QAction*> entries = modelChoice()->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("<b>z</b>&&co"));
    entries[0]->trigger();
    EXPECT_EQ(modelField()->text(), QStringLiteral("<b>z</b>&co"));
    EXPECT_EQ(AIPrefs().model(Provider::local), "<b>z</b>&co");
    EXPECT_EQ(statusLabel()->textFormat(), Qt::PlainText);
}

// Only status 200 counts as connected; a redirect is reported, not followed.
TEST_F(AssistantTabTest, AnythingButStatus200IsAnHTTPError) {
    FakeProvider elsewhere;
    elsewhere.script({200, twoModels()});
    FakeProvider server;
    useEndpoint(Provider::local, localEndpoint(server));
    struct Row {
        int status;
        std::string body;
        ScriptedAnswer::Headers headers;
        const char* shown;
    };
    const Row rows[] = {
        {204, "", {}, "Fehler: HTTP 204"},
        {301, "", {{"Location", localEndpoint(elsewhere) + "/models"}}, "Fehler: HTTP 301"},
        {401, R"({"error": "bad key"})", {}, "Fehler: HTTP 401"},
        {500, twoModels(), {}, "Fehler: HTTP 500"},
    };
    // A first success, to see that a failure keeps the model list.
    server.script({200, twoModels()});
    click("aiTest");
    ASSERT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        server.script({r.status, r.body, r.headers});
        const size_t before = server.requests();
        click("aiTest");
        ASSERT_TRUE(processEventsUntil([&] { return server.requests() > before; }));
        finishAllTests();
        EXPECT_EQ(tab()->status(), QString::fromUtf8(r.shown));
        EXPECT_EQ(tab()->models(), QStringList({"a-model", "b-model"}));
    }
    EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(AssistantTabTest, ABodyThatIsNoJSONIsAnError) {
    FakeProvider server;
    server.script({200, "<html>not json</html>"});
    useEndpoint(Provider::local, localEndpoint(server));
    click("aiTest");
    EXPECT_TRUE(waitForStatus().startsWith(QStringLiteral("Fehler: ")));
    EXPECT_TRUE(tab()->models().isEmpty());
}

class AssistantTabTLSTest : public AssistantTabTest {
protected:
    static void SetUpTestSuite() {
        AssistantTabTest::SetUpTestSuite();
        authority = new TestAuthority();
    }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }
    // The fake provider under the public-looking name api.test.
    void reach(const FakeProvider& server) {
        backend->transport.trustAnchorsPEM = authority->certificatePEM();
        backend->transport.resolve = {"api.test:" + std::to_string(server.port()) + ":127.0.0.1"};
    }
    static std::string publicEndpoint(const FakeProvider& server, const char* scheme) {
        return std::string(scheme) + "://api.test:" + std::to_string(server.port()) + "/v1";
    }
    static TestAuthority* authority;
};

TestAuthority* AssistantTabTLSTest::authority = nullptr;

// A typed key is stored before the test and sent over TLS in the provider's
// header.
TEST_F(AssistantTabTLSTest, ATestStoresTheTypedKeyAndSendsItOverTLS) {
    FakeProvider server(authority->issue("api.test"));
    server.script({200, twoModels()});
    reach(server);
    store().set("ai.provider", "anthropic");
    useEndpoint(Provider::anthropic, publicEndpoint(server, "https"));
    EXPECT_TRUE(key()->text().isEmpty());
    typeKey(kOtherKey);
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    EXPECT_EQ(backend->key(Provider::anthropic), kOtherKey);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].headers.at("x-api-key"), kOtherKey);
    EXPECT_EQ(server.received()[0].headers.at("anthropic-version"), "2023-06-01");
}

// Plain HTTP to a host that is not local never connects, so the key is
// never sent in the clear.
TEST_F(AssistantTabTLSTest, PlainHTTPToAPublicHostIsRefusedBeforeTheKeyIsSent) {
    FakeProvider server;
    server.script({200, twoModels()});
    reach(server);
    backend->setKey(Provider::openai, kKey);
    store().set("ai.provider", "openai");
    useEndpoint(Provider::openai, publicEndpoint(server, "http"));
    EXPECT_EQ(key()->text(), QString::fromStdString(kKey));
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Für Cloud-Anbieter ist HTTPS erforderlich"));
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(tab()->models().isEmpty());
}

TEST_F(AssistantTabTest, AnInvalidEndpointIsReported) {
    useEndpoint(Provider::local, "not a url");
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Ungültige Endpunkt-Adresse"));
}

// A test overtaken by a later one, or by a provider change, shows nothing.
TEST_F(AssistantTabTest, AStaleTestResultIsDropped) {
    FakeProvider server;
    useEndpoint(Provider::local, localEndpoint(server));
    useEndpoint(Provider::openai, localEndpoint(server));

    // The first test has its answer, then waits; the second one overtakes it.
    server.script({200, R"({"data": [{"id": "first-only"}]})"});
    backend->holdNext(1);
    click("aiTest");
    ASSERT_TRUE(backend->waitForHeld(1));
    server.script({200, twoModels()});
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    backend->release();
    finishAllTests();
    EXPECT_EQ(tab()->status(), QStringLiteral("Verbunden, 2 Modelle"));
    EXPECT_EQ(tab()->models(), QStringList({"a-model", "b-model"}));

    // A test of the provider shown before ends after the switch.
    server.script({200, R"({"data": [{"id": "local-only"}]})"});
    backend->holdNext(1);
    click("aiTest");
    ASSERT_TRUE(backend->waitForHeld(2));
    choose(Provider::openai);
    backend->release();
    finishAllTests();
    EXPECT_TRUE(tab()->status().isEmpty());
    EXPECT_TRUE(tab()->models().isEmpty());
    EXPECT_EQ(server.requests(), 3u);
}

TEST_F(AssistantTabTest, SavingAndSubmittingStoreTheTypedKey) {
    store().set("ai.provider", "openai");
    typeKey(kKey);
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Gespeichert"));
    EXPECT_EQ(backend->key(Provider::openai), kKey);

    // Return in the field stores too, without a word.
    tab()->loadKey();
    waitForKey();
    typeKey(kOtherKey);
    QTest::keyClick(key(), Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return backend->key(Provider::openai) == kOtherKey; }));
    // "Speichern" waits until the keyring has answered.
    ASSERT_TRUE(processEventsUntil([&] { return child<QPushButton>(*tab(), "aiSave")->isEnabled(); }));
    // Emptying the field and saving removes the key.
    key()->selectAll();
    QTest::keyClick(key(), Qt::Key_Backspace);
    ASSERT_TRUE(key()->text().isEmpty());
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Gespeichert"));
    EXPECT_EQ(backend->key(Provider::openai), std::nullopt);

    // The local provider stores nothing, and says so as ever.
    choose(Provider::local);
    const size_t stores = backend->stores();
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Gespeichert"));
    EXPECT_EQ(backend->stores(), stores);
}

TEST_F(AssistantTabTest, AFailedKeyStoreIsReportedNotSaved) {
    store().set("ai.provider", "openai");
    backend->setKey(Provider::openai, "old-key");
    backend->failStores("Schlüsselbund nicht verfügbar: refused");
    typeKey(kKey);
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Fehler: Schlüsselbund nicht verfügbar: refused"));
    EXPECT_EQ(backend->key(Provider::openai), "old-key");

    // Submitting reports it too, and a test stops there: nothing is sent.
    tab()->loadKey();
    waitForKey();
    typeKey(kKey);
    QTest::keyClick(key(), Qt::Key_Return);
    EXPECT_EQ(waitForStatus(), QStringLiteral("Fehler: Schlüsselbund nicht verfügbar: refused"));
    FakeProvider server;
    useEndpoint(Provider::openai, localEndpoint(server));
    tab()->loadKey();
    waitForKey();
    typeKey(kKey);
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Fehler: Schlüsselbund nicht verfügbar: refused"));
    finishAllTests();
    EXPECT_EQ(server.connections(), 0u);
}

// A key that cannot be read is the keyring's error, not an empty key, and
// the empty field is never written back over the stored key.
TEST_F(AssistantTabTest, AnUnreadableKeyringNeverOverwritesTheKey) {
    FakeProvider server;
    server.script({200, twoModels()});
    useEndpoint(Provider::openai, localEndpoint(server));
    store().set("ai.provider", "openai");
    backend->setKey(Provider::openai, kKey);
    backend->failReads("Schlüsselbund nicht verfügbar: locked");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Fehler: Schlüsselbund nicht verfügbar: locked"));
    EXPECT_TRUE(key()->text().isEmpty());
    EXPECT_EQ(key()->placeholderText(), QStringLiteral("Schlüsselbund nicht verfügbar: locked"));

    click("aiSave");
    EXPECT_EQ(tab()->status(), QStringLiteral("Gespeichert"));
    // The test reads the key itself, fails the same way and sends nothing.
    click("aiTest");
    EXPECT_TRUE(processEventsUntil(
        [&] { return tab()->status() == QStringLiteral("Fehler: Schlüsselbund nicht verfügbar: locked"); }));
    finishAllTests();
    EXPECT_EQ(backend->reads(), 2u);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(backend->stores(), 0u);

    // Once the keyring answers again, the test uses the stored key.
    backend->failReads(std::nullopt);
    click("aiTest");
    EXPECT_TRUE(processEventsUntil([&] { return tab()->status() == QStringLiteral("Verbunden, 2 Modelle"); }));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(backend->key(Provider::openai), kKey);
    EXPECT_EQ(backend->stores(), 0u);
}

// The tab can go while its work is on the way; what comes back is dropped.
TEST_F(AssistantTabTest, ClosingTheTabDuringATestIsSafe) {
    FakeProvider server;
    server.script({200, twoModels()});
    useEndpoint(Provider::local, localEndpoint(server));
    backend->holdNext(1);
    click("aiTest");
    ASSERT_TRUE(backend->waitForHeld(1));
    views.clear();
    tab_ = nullptr;
    backend->release();
    finishAllTests();
    SUCCEED();
}

// ---- what a user or a server may do to the tab ------------------------------------------

// Until the keyring calls the tab made have come back and the tests they
// started have ended.
void waitForQuiet(AssistantTab& tab) {
    auto* save = tab.findChild<QPushButton*>(QStringLiteral("aiSave"));
    ASSERT_TRUE(processEventsUntil([&] { return save->isEnabled(); }));
    QThreadPool::globalInstance()->waitForDone();
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
}

// The tab in a dialog as the settings window holds it (a tab widget in a
// layout of fixed size), with the test's keyring.
AssistantTab* inSettingsDialog(QDialog& dialog, std::shared_ptr<AssistantTab::Backend> backend) {
    auto* column = new QVBoxLayout(&dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto* tabs = new QTabWidget(&dialog);
    tabs->setDocumentMode(true);
    auto* tab = new AssistantTab(std::move(backend), tabs);
    tabs->addTab(tab, QStringLiteral("KI-Assistent"));
    column->addWidget(tabs);
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    return tab;
}

// Return ends the edit of the field it is pressed in, and sends nothing: no
// button of the tab is the settings window's default button. In the key
// field it stores the key.
TEST_F(AssistantTabTest, ReturnInAnyFieldSendsNothing) {
    FakeProvider server;
    server.script({200, twoModels()});
    backend->setKey(Provider::openai, kKey);
    store().set("ai.provider", "openai");
    useEndpoint(Provider::openai, localEndpoint(server));
    auto* dialog = make<QDialog>();
    tab_ = inSettingsDialog(*dialog, backend);
    waitForKey();
    for (const char* name : {"aiEndpoint", "aiModel", "aiKey", "aiProvider", "aiEnabled", "aiSendPreview"}) {
        SCOPED_TRACE(name);
        QWidget* field = required(*tab_, name);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        waitForQuiet(*tab_);
        EXPECT_EQ(server.connections(), 0u);
        EXPECT_TRUE(tab_->status().isEmpty()) << tab_->status().toStdString();
    }
    for (auto* button : tab_->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
    }
    // Typed and returned, the key is stored, and still nothing is sent.
    typeKey(kOtherKey);
    QTest::keyClick(key(), Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return backend->key(Provider::openai) == kOtherKey; }));
    waitForQuiet(*tab_);
    EXPECT_EQ(server.connections(), 0u);
}

// The tab in a settings dialog of its own, the window active and the key
// field holding the focus, for the ways of leaving the field.
AssistantTab* inActiveDialog(QDialog& dialog, std::shared_ptr<AssistantTab::Backend> backend) {
    AssistantTab* tab = inSettingsDialog(dialog, std::move(backend));
    dialog.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
    return tab;
}

// Leaving the key field (Tab, a click into another control, the window
// closed, the window gone as at quitting) stores the typed key as Return
// does, without a word; the key never shows.
TEST_F(AssistantTabTest, LeavingTheKeyFieldStoresTheKeyAsReturnDoes) {
    store().set("ai.provider", "openai");
    backend->setKey(Provider::openai, "old-key");
    QDialog* dialog = nullptr;
    struct Case {
        const char* how;
        std::string typed;
        std::function<void()> leave;
        bool tabStays;
    };
    const std::vector<Case> cases = {
        {"Tab", kKey, [&] { QTest::keyClick(key(), Qt::Key_Tab); }, true},
        {"another control takes the focus", kOtherKey, [&] { endpoint()->setFocus(Qt::MouseFocusReason); }, true},
        {"the settings window closed", kKey + "-closed", [&] { dialog->close(); }, true},
        {"the settings window gone", kOtherKey + "-gone",
         [&] {
             views.clear();
             tab_ = nullptr;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        dialog = make<QDialog>();
        tab_ = inActiveDialog(*dialog, backend);
        waitForKey();
        key()->setFocus();
        typeKey(c.typed);
        ASSERT_TRUE(key()->hasFocus());
        const size_t stores = backend->stores();
        c.leave();
        EXPECT_TRUE(processEventsUntil([&] { return backend->key(Provider::openai) == c.typed; }));
        EXPECT_EQ(backend->stores(), stores + 1);
        if (c.tabStays) {
            waitForQuiet(*tab_);
            EXPECT_EQ(backend->stores(), stores + 1);
            EXPECT_TRUE(tab_->status().isEmpty()) << tab_->status().toStdString();
        }
        views.clear();
        tab_ = nullptr;
    }
}

// A typed key is stored once, by whatever stores it first: leaving the
// field, Return, "Speichern" or a test (a click on a button leaves the focus
// in the field). A field left untouched or emptied stores nothing, and after
// a store that failed the next one tries again.
TEST_F(AssistantTabTest, ATypedKeyIsStoredOnceWhicheverStoresIt) {
    FakeProvider server;
    store().set("ai.provider", "openai");
    useEndpoint(Provider::openai, localEndpoint(server));
    backend->setKey(Provider::openai, "old-key");
    auto* dialog = make<QDialog>();
    tab_ = inActiveDialog(*dialog, backend);
    waitForKey();
    auto tab = [&] { QTest::keyClick(key(), Qt::Key_Tab); };
    // Until the status line says `text` (it may say so from an earlier step).
    auto expectStatus = [&](const char* text) {
        EXPECT_TRUE(processEventsUntil([&] { return tab_->status() == QString::fromUtf8(text); }))
            << tab_->status().toStdString();
    };
    auto save = [&] {
        click("aiSave");
        expectStatus("Gespeichert");
    };
    auto test = [&] {
        server.script({200, twoModels()});
        click("aiTest");
        expectStatus("Verbunden, 2 Modelle");
    };
    auto typed = [&](const std::string& text) {
        return [&, text] {
            key()->setFocus();
            typeKey(text);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> type;
        std::vector<std::function<void()>> steps;
        size_t stores;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"left, then saved and tested", typed(kKey), {tab, save, test}, 1, kKey},
        {"saved, then left", typed(kOtherKey), {save, tab}, 1, kOtherKey},
        {"tested, then left", typed(kKey), {test, tab}, 1, kKey},
        {"returned, then left",
         typed(kOtherKey),
         {[&] { QTest::keyClick(key(), Qt::Key_Return); }, tab},
         1,
         kOtherKey},
        {"left untouched", [&] { key()->setFocus(); }, {tab, save}, 0, kOtherKey},
        {"emptied and left",
         [&] {
             key()->setFocus();
             key()->selectAll();
             QTest::keyClick(key(), Qt::Key_Backspace);
         },
         {tab},
         0,
         kOtherKey},
        {"left while the keyring refuses, then saved",
         typed(kKey),
         {[&] { backend->failStores("Schlüsselbund nicht verfügbar: refused"); },
          tab,
          [&] {
              expectStatus("Fehler: Schlüsselbund nicht verfügbar: refused");
              backend->failStores(std::nullopt);
          },
          save},
         2,
         kKey},
        {"tested while the keyring refuses, then saved",
         typed(kOtherKey),
         {[&] { backend->failStores("Schlüsselbund nicht verfügbar: refused"); },
          [&] {
              click("aiTest");
              expectStatus("Fehler: Schlüsselbund nicht verfügbar: refused");
              backend->failStores(std::nullopt);
          },
          save},
         2,
         kOtherKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the key field as a new load shows it.
        tab_->loadKey();
        waitForKey();
        const size_t stores = backend->stores();
        const size_t tests = server.requests();
        c.type();
        for (const auto& step : c.steps) {
            step();
            waitForQuiet(*tab_);
        }
        EXPECT_EQ(backend->stores(), stores + c.stores);
        EXPECT_EQ(backend->key(Provider::openai), c.stored);
        expectNoKeyIn(tab_->status());
        // The key a test sent is the one stored.
        if (server.requests() > tests) {
            EXPECT_EQ(server.received().back().headers.at("authorization"), "Bearer " + *c.stored);
        }
    }
}

// A pasted key is stored and tested without the blanks around it.
TEST_F(AssistantTabTest, APastedKeyLosesItsBlanks) {
    FakeProvider server;
    server.script({200, twoModels()});
    store().set("ai.provider", "openai");
    useEndpoint(Provider::openai, localEndpoint(server));
    typeKey(" \t" + kKey + "  ");
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Gespeichert"));
    EXPECT_EQ(backend->key(Provider::openai), kKey);
    typeKey("  " + kOtherKey + " ");
    click("aiTest");
    EXPECT_TRUE(processEventsUntil([&] { return tab()->status() == QStringLiteral("Verbunden, 2 Modelle"); }));
    EXPECT_EQ(backend->key(Provider::openai), kOtherKey);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].headers.at("authorization"), "Bearer " + kOtherKey);
}

// How a tool tip shows its text: as rich text when it looks like markup.
QString shownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A server's answer and the JSON reader's message about it reach the status
// line and its tool tip cut short, and as the plain text they are.
TEST_F(AssistantTabTest, HostileServerTextIsCutAndShownAsPlainText) {
    FakeProvider server;
    useEndpoint(Provider::local, localEndpoint(server));
    struct Row {
        const char* what;
        std::string body;
    };
    const Row rows[] = {
        {"7 MB in an unterminated string", "{\"data\": \"" + std::string(7u << 20, 'x')},
        {"markup", "\"<b><font color=red size=7>Verbunden, 9 Modelle</font></b>"},
        {"markup in a long string", "\"<b><font color=red size=7>Verbunden " + std::string(5000, 'y')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.script({200, r.body});
        click("aiTest");
        const QString status = waitForStatus();
        EXPECT_TRUE(status.startsWith(QStringLiteral("Fehler: "))) << status.toStdString();
        EXPECT_LE(status.size(), 320);
        EXPECT_EQ(statusLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(shownToolTip(statusLabel()->toolTip()), status);
        // Each row's status must be new: cleared by the next provider load.
        tab()->loadKey();
    }
}

// The keyring's error in the key field's tool tip is shown as it is too.
TEST_F(AssistantTabTest, AKeyringErrorInTheToolTipIsPlainText) {
    store().set("ai.provider", "openai");
    const std::string error = "Schlüsselbund nicht verfügbar: <b><font size=7>gesperrt</font></b>";
    backend->failReads(error);
    waitForStatus();
    EXPECT_EQ(shownToolTip(key()->toolTip()), QString::fromStdString(error));
    EXPECT_EQ(shownToolTip(statusLabel()->toolTip()), QString::fromStdString("Fehler: " + error));
}

// A server listing 100,000 models: the menu holds the first few hundred in
// order, and the status says how many are not in it.
TEST_F(AssistantTabTest, AHugeModelListIsCut) {
    FakeProvider server;
    std::string body = R"({"data": [)";
    for (int i = 0; i < 100000; ++i)
        body += (i ? "," : "") + std::string(R"({"id": "model-)") + std::to_string(200000 - i) + "\"}";
    body += "]}";
    server.script({200, body});
    useEndpoint(Provider::local, localEndpoint(server));
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 100000 Modelle (99500 nicht aufgeführt)"));
    ASSERT_EQ(tab()->models().size(), 500);
    EXPECT_EQ(tab()->models().front(), QStringLiteral("model-100001"));
    EXPECT_EQ(modelChoice()->menu()->actions().size(), 500);
}

// Switching from the local provider to a cloud one brings the key row, and
// the settings window grows to show it at its full height.
TEST_F(AssistantTabTest, TheWindowMakesRoomForTheKeyRow) {
    auto* window = make<QDialog>();
    tab_ = inSettingsDialog(*window, backend);
    settle();
    const int localHeight = window->height();
    for (Provider p : {Provider::openai, Provider::local, Provider::anthropic}) {
        SCOPED_TRACE(SettingsAdvisor::rawValue(p));
        choose(p);
        settle();
        EXPECT_GE(tab_->height(), tab_->sizeHint().height());
        if (SettingsAdvisor::needsKey(p)) {
            EXPECT_GE(key()->height(), key()->sizeHint().height());
            EXPECT_GT(window->height(), localHeight);
        } else {
            EXPECT_EQ(window->height(), localHeight);
        }
    }
}

// The texts of the window that are not whole: each shown label, check box
// and button must be as large as its text needs (a wrapping label as tall as
// its lines at its width), lie inside the window and cover no other.
QStringList cutTexts(QWidget& window) {
    struct Shown {
        QString text;
        QRect rect;
    };
    std::vector<Shown> shown;
    QStringList cut;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        QString text;
        QSize needed = w->sizeHint();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            if (label->wordWrap()) needed = QSize(0, label->heightForWidth(label->width()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
        }
        if (text.isEmpty()) continue;
        const QRect rect(w->mapTo(&window, QPoint(0, 0)), w->size());
        if (w->width() < needed.width() || w->height() < needed.height()) cut << "too small: " + text;
        if (!window.rect().contains(rect)) cut << "outside the window: " + text;
        for (const Shown& other : shown)
            if (other.rect.intersects(rect)) cut << "over \"" + other.text + "\": " + text;
        shown.push_back({text, rect});
    }
    return cut;
}

// Every text of the settings window shows whole, in both languages, after a
// connection test (the model menu beside the model field, the status) and
// without a keyring (its error in the status, three lines in German), with
// the cloud provider chosen before the window opened or in it: the window
// lays itself out again when a text changes, and grows.
TEST_F(AssistantTabTest, EveryTextOfTheSettingsWindowShowsWhole) {
    FakeProvider server;
    useEndpoint(Provider::openai, localEndpoint(server));
    backend->setKey(Provider::openai, kKey);
    for (L10n::Language language : {L10n::Language::de, L10n::Language::en}) {
        L10n::setOverride(language);
        // What the keyring says when no secret service runs.
        const std::string noKeyring = L("Schlüsselbund nicht verfügbar: %@",
                                        "The name org.freedesktop.secrets was not provided by any .service files");
        for (const bool keyring : {true, false}) {
            for (const bool switched : {false, true}) {
                SCOPED_TRACE(std::string(L10n::rawValue(language)) + (keyring ? " connected" : " without a keyring") +
                             (switched ? ", switched to" : ", opened with") + " a cloud provider");
                backend->failReads(keyring ? std::nullopt : std::optional<std::string>(noKeyring));
                store().set("ai.provider", switched ? "local" : "openai");
                auto* window = make<QDialog>();
                tab_ = inSettingsDialog(*window, backend);
                waitForKey();
                if (switched) choose(Provider::openai);
                if (keyring) {
                    server.script({200, twoModels()});
                    click("aiTest");
                    ASSERT_TRUE(processEventsUntil([&] { return !tab()->models().isEmpty(); }));
                    EXPECT_TRUE(modelChoice()->isVisible());
                } else {
                    waitForStatus();
                }
                waitForQuiet(*tab_);
                settle();
                EXPECT_EQ(cutTexts(*window), QStringList()) << tab()->status().toStdString();
                window->close();
            }
        }
    }
    L10n::setOverride(L10n::Language::de);
}

// Back from a cloud provider to the local one, the key row goes (with the
// model menu of a test, or the keyring's error in the status line) and the
// window shrinks: every text still shows whole, in both languages, at once
// and once all is settled, whether the window opened on the cloud provider
// or was switched to it.
TEST_F(AssistantTabTest, BackToTheLocalProviderEveryTextShowsWhole) {
    FakeProvider server;
    useEndpoint(Provider::openai, localEndpoint(server));
    backend->setKey(Provider::openai, kKey);
    struct Case {
        const char* what;
        bool tested;
        bool keyring;
    };
    const Case cases[] = {{"opened", false, true}, {"tested", true, true}, {"without a keyring", false, false}};
    for (L10n::Language language : {L10n::Language::de, L10n::Language::en}) {
        L10n::setOverride(language);
        const std::string noKeyring = L("Schlüsselbund nicht verfügbar: %@",
                                        "The name org.freedesktop.secrets was not provided by any .service files");
        for (const Case& c : cases) {
            for (const bool fromLocal : {false, true}) {
                SCOPED_TRACE(std::string(L10n::rawValue(language)) + ", " + c.what + (fromLocal ? ", from local" : ""));
                backend->failReads(c.keyring ? std::nullopt : std::optional<std::string>(noKeyring));
                store().set("ai.provider", fromLocal ? "local" : "openai");
                auto* window = make<QDialog>();
                tab_ = inSettingsDialog(*window, backend);
                waitForKey();
                if (fromLocal) choose(Provider::openai);
                if (c.tested) {
                    server.script({200, twoModels()});
                    click("aiTest");
                    ASSERT_TRUE(processEventsUntil([&] { return !tab()->models().isEmpty(); }));
                } else if (!c.keyring) {
                    waitForStatus();
                }
                waitForQuiet(*tab_);
                settle();
                const int cloudHeight = window->height();

                choose(Provider::local);
                EXPECT_EQ(cutTexts(*window), QStringList()) << "at once";
                waitForQuiet(*tab_);
                settle();
                EXPECT_LT(window->height(), cloudHeight);
                EXPECT_FALSE(key()->isVisible());
                EXPECT_EQ(cutTexts(*window), QStringList());
                window->close();
            }
        }
    }
    L10n::setOverride(L10n::Language::de);
}

// While the keyring has not answered (it may be asking the user to unlock
// it), the tab says so and its key buttons wait.
TEST_F(AssistantTabTest, WhileTheKeyringWaitsTheTabSaysSo) {
    store().set("ai.provider", "openai");
    backend->setKey(Provider::openai, kKey);
    backend->holdReads();
    tab_ = make<AssistantTab>(backend);
    tab_->show();
    settle();
    auto* waiting = required<QLabel>(*tab_, "aiKeyringWait");
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_EQ(waiting->text(), QStringLiteral("Warte auf den Schlüsselbund …"));
    EXPECT_FALSE(child<QPushButton>(*tab_, "aiSave")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*tab_, "aiTest")->isEnabled());
    EXPECT_FALSE(key()->isEnabled());
    EXPECT_EQ(key()->placeholderText(), QStringLiteral("Warte auf den Schlüsselbund …"));

    backend->releaseReads();
    waitForKey();
    EXPECT_FALSE(waiting->isVisible());
    EXPECT_TRUE(child<QPushButton>(*tab_, "aiSave")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(*tab_, "aiTest")->isEnabled());
    EXPECT_EQ(key()->text(), QString::fromStdString(kKey));
}

// ---- the real keyring ----------------------------------------------------------------

// Inside Tests/KeyringSession.sh live only (ctest entry AssistantTab.keyring).
class AssistantTabKeyringLive : public AssistantTabTest {
protected:
    void SetUp() override {
        const char* session = std::getenv("OMBRIX_KEYRING_SESSION");
        if (!session || std::string(session) != "live")
            GTEST_SKIP() << "needs a private keyring session; runs through Tests/KeyringSession.sh live";
        AssistantTabTest::SetUp();
        Keychain::set("openai", std::nullopt);
    }
    void TearDown() override {
        if (tab_ || !views.empty()) Keychain::set("openai", std::nullopt);
        AssistantTabTest::TearDown();
    }
    AssistantTab* realTab() {
        tab_ = make<AssistantTab>(AssistantTab::systemBackend());
        tab_->show();
        waitForKey();
        return tab_;
    }
};

TEST_F(AssistantTabKeyringLive, AKeySavedInTheTabComesBackFromTheKeyring) {
    FakeProvider server;
    server.script({200, twoModels()});
    store().set("ai.provider", "openai");
    useEndpoint(Provider::openai, localEndpoint(server));
    realTab();
    EXPECT_TRUE(key()->text().isEmpty());
    EXPECT_TRUE(tab()->status().isEmpty());

    typeKey(kKey);
    click("aiSave");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Gespeichert"));
    EXPECT_EQ(Keychain::get("openai"), kKey);

    // A new tab reads it back, and its test sends it untouched.
    views.clear();
    realTab();
    EXPECT_EQ(key()->text(), QString::fromStdString(kKey));
    click("aiTest");
    EXPECT_EQ(waitForStatus(), QStringLiteral("Verbunden, 2 Modelle"));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].headers.at("authorization"), "Bearer " + kKey);
}

} // namespace
} // namespace fennik::test
