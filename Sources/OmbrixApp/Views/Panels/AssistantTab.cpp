#include "Views/Panels/AssistantTab.hpp"

#include "Views/Controls/Style.hpp"

#include "Advisor/Keychain.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <mutex>
#include <utility>

namespace fennik {

namespace {

using SettingsAdvisor::Provider;

constexpr int formWidth = 520;

class SystemBackend final : public AssistantTab::Backend {
public:
    explicit SystemBackend(std::optional<HTTPClient::Transport> transport) : transport_(std::move(transport)) {}

    std::optional<std::string> readKey(Provider provider) override {
        return Keychain::get(SettingsAdvisor::rawValue(provider));
    }
    void storeKey(Provider provider, const std::string& key) override {
        Keychain::set(SettingsAdvisor::rawValue(provider), key);
    }
    SettingsAdvisor::ConnectionTest testConnection(Provider provider, const std::string& endpoint,
                                                   const std::string& key) override {
        return SettingsAdvisor::testConnection(provider, endpoint, key, transport_ ? &*transport_ : nullptr);
    }

private:
    const std::optional<HTTPClient::Transport> transport_;
};

// The keyring's calls one after the other, in the order the tab made them: a
// key read after a store sees the stored key. Lives as long as the
// application, which waits for it when it ends.
QThreadPool& keyringWorker() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool(QCoreApplication::instance());
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

// What went wrong, as text for the status line. The keyring's and the
// client's messages never hold the key.
QString describe(const std::exception_ptr& error) { return QString::fromStdString(errorDescription(error)); }

QString failure(const QString& description) { return qtext(L("Fehler: %@", description.toStdString())); }

QLabel* captionNote(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(Style::font(Style::TextSize::caption));
    Style::setTextColor(*note, Style::secondaryText(*parent));
    return note;
}

// A key as it is stored and sent: without the blanks a paste brings along.
std::string typedKey(const QLineEdit& field) { return Keychain::trimmedKey(field.text().toStdString()); }

// A menu entry's text is read for "&" mnemonics; a model name is shown as it is.
QString menuText(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

} // namespace

// The way back from the workers: a queued call to the tab while it exists.
// The tab closes the mailbox when it goes; what arrives later is dropped.
struct AssistantTab::Mailbox {
    std::mutex lock;
    AssistantTab* tab = nullptr;

    void post(std::function<void(AssistantTab&)> call) {
        std::lock_guard guard(lock);
        if (!tab) return;
        AssistantTab* target = tab;
        // Delivered on the tab's thread, and only while the tab is alive.
        QMetaObject::invokeMethod(
            target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard guard(lock);
        tab = nullptr;
    }
};

std::shared_ptr<AssistantTab::Backend> AssistantTab::systemBackend(std::optional<HTTPClient::Transport> transport) {
    return std::make_shared<SystemBackend>(std::move(transport));
}

AssistantTab::AssistantTab(std::shared_ptr<Backend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), prefs_(std::make_unique<AIPrefs>()),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->tab = this;
    shownProvider_ = prefs_->provider();
    build();
    showPrefs();
    // Changes made anywhere (the model's preferences, another tab), on
    // whichever thread made them: shown here on ours.
    prefsObserver_ = prefs_->addObserver([mailbox = mailbox_] {
        mailbox->post([](AssistantTab& tab) { tab.showPrefs(); });
    });
}

AssistantTab::~AssistantTab() {
    prefs_->removeObserver(prefsObserver_);
    mailbox_->close();
    // Taking the focus from the field once this part of the tab is gone
    // must not store anything any more.
    QObject::disconnect(key_, nullptr, this, nullptr);
}

void AssistantTab::build() {
    setObjectName(QStringLiteral("assistantTab"));
    setFixedWidth(formWidth);
    auto* form = new QFormLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    enabled_ = new QCheckBox(qtext(L("KI-Assistent für Einstellungen aktivieren")), this);
    enabled_->setObjectName(QStringLiteral("aiEnabled"));
    connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { prefs_->setEnabled(on); });
    form->addRow(enabled_);
    form->addRow(
        captionNote(qtext(L("Optional. Ohne KI arbeitet Ombrix wie gewohnt mit manuellen Einstellungen.")), this));

    providers_ = new QComboBox(this);
    providers_->setObjectName(QStringLiteral("aiProvider"));
    for (Provider p : SettingsAdvisor::allProviders)
        providers_->addItem(qtext(SettingsAdvisor::label(p)), QString::fromLatin1(SettingsAdvisor::rawValue(p).data()));
    connect(providers_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(std::size(SettingsAdvisor::allProviders)))
            chooseProvider(SettingsAdvisor::allProviders[index]);
    });
    form->addRow(qtext(L("Anbieter")), providers_);

    endpoint_ = new QLineEdit(this);
    endpoint_->setObjectName(QStringLiteral("aiEndpoint"));
    connect(endpoint_, &QLineEdit::textEdited, this,
            [this](const QString& text) { prefs_->setEndpoint(shownProvider_, text.toStdString()); });
    form->addRow(qtext(L("Endpunkt")), endpoint_);

    auto* modelRow = new QHBoxLayout;
    modelRow->setContentsMargins(0, 0, 0, 0);
    model_ = new QLineEdit(this);
    model_->setObjectName(QStringLiteral("aiModel"));
    connect(model_, &QLineEdit::textEdited, this,
            [this](const QString& text) { prefs_->setModel(shownProvider_, text.toStdString()); });
    modelRow->addWidget(model_, 1, Qt::AlignVCenter);
    modelChoice_ = new QToolButton(this);
    modelChoice_->setObjectName(QStringLiteral("aiModelChoice"));
    modelChoice_->setText(qtext(L("Auswahl")));
    modelChoice_->setPopupMode(QToolButton::InstantPopup);
    modelChoice_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    modelMenu_ = new QMenu(modelChoice_);
    modelChoice_->setMenu(modelMenu_);
    modelChoice_->setVisible(false);
    modelRow->addWidget(modelChoice_, 0, Qt::AlignVCenter);
    form->addRow(qtext(L("Modell")), modelRow);

    auto* keyColumn = new QVBoxLayout;
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(4);
    key_ = new QLineEdit(this);
    key_->setObjectName(QStringLiteral("aiKey"));
    key_->setEchoMode(QLineEdit::Password);
    key_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(key_, &QLineEdit::textEdited, this, [this] { keyEdited_ = true; });
    // Return in the key field stores the key; in any other field it only
    // ends the edit (no button of the tab is a default button).
    connect(key_, &QLineEdit::returnPressed, this, &AssistantTab::submitKey);
    // Return, and leaving the field: Tab, a click into another control, and
    // the settings window closed or destroyed, which takes the focus from
    // the window's field as it goes. A key typed is never lost for want of
    // Return.
    connect(key_, &QLineEdit::editingFinished, this, &AssistantTab::leaveKeyField);
    keyColumn->addWidget(key_);
    keyNote_ = captionNote(qtext(L("Wird im Schlüsselbund des Systems gespeichert.")), this);
    keyColumn->addWidget(keyNote_);
    keyLabel_ = new QLabel(qtext(L("API-Schlüssel")), this);
    form->addRow(keyLabel_, keyColumn);

    // A check box does not wrap its text: the parenthesis goes on a line of
    // its own, so the text fits the form's width in either language.
    QString previewText = qtext(L("Kleines Vorschaubild der Referenz mitsenden (für Modelle mit Bildverständnis)"));
    if (const auto at = previewText.indexOf(QStringLiteral(" (")); at > 0) previewText[at] = QLatin1Char('\n');
    sendPreview_ = new QCheckBox(previewText, this);
    sendPreview_->setObjectName(QStringLiteral("aiSendPreview"));
    connect(sendPreview_, &QCheckBox::clicked, this, [this](bool on) { prefs_->setSendPreview(on); });
    form->addRow(sendPreview_);

    // In a widget of its own: the form then asks the row for its height at
    // the row's own width, so a status of several lines gets all of them.
    auto* actionRow = new QWidget(this);
    actionRow->setObjectName(QStringLiteral("aiActions"));
    auto* actions = new QHBoxLayout(actionRow);
    actions->setContentsMargins(0, 0, 0, 0);
    test_ = new QPushButton(qtext(L("Verbindung testen")), this);
    test_->setObjectName(QStringLiteral("aiTest"));
    // In a dialog, Return anywhere would press a default button: the test
    // would send the stored key to an endpoint still being typed.
    test_->setAutoDefault(false);
    // A click on either button leaves the focus in the key field: the button
    // stores the typed key itself. Taking the focus, it would have the field
    // store it on leaving, which holds back both buttons until the keyring
    // answers, and the click would be lost.
    test_->setFocusPolicy(Qt::TabFocus);
    connect(test_, &QPushButton::clicked, this, &AssistantTab::startConnectionTest);
    save_ = new QPushButton(qtext(L("Speichern")), this);
    save_->setObjectName(QStringLiteral("aiSave"));
    save_->setAutoDefault(false);
    save_->setFocusPolicy(Qt::TabFocus);
    connect(save_, &QPushButton::clicked, this, &AssistantTab::save);
    // Shown while the keyring has not answered (it may be asking the user to
    // unlock or to create a keyring).
    keyringWait_ = captionNote(qtext(L("Warte auf den Schlüsselbund …")), this);
    keyringWait_->setObjectName(QStringLiteral("aiKeyringWait"));
    keyringWait_->setWordWrap(false);
    keyringWait_->setVisible(false);
    status_ = captionNote(QString(), this);
    status_->setObjectName(QStringLiteral("aiStatus"));
    // Shown whole, on as many lines as it takes (a keyring's or a server's
    // text is cut to an excerpt before it gets here); the window grows.
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    actions->addWidget(test_, 0, Qt::AlignVCenter);
    actions->addWidget(save_, 0, Qt::AlignVCenter);
    actions->addWidget(keyringWait_, 0, Qt::AlignVCenter);
    actions->addWidget(status_, 1, Qt::AlignVCenter);
    form->addRow(actionRow);

    // One literal, as the text table holds it.
    // clang-format off
    form->addRow(captionNote(qtext(L("Gesendet werden nur Messwerte (Bildgröße, Kamera, Objektgröße, Helligkeit, Rauschen, Qualitätsverteilung, Bewegung) und die aktuellen Einstellungen, keine Videodaten.")), this));
    // clang-format on
}

void AssistantTab::showPrefs() {
    const Provider stored = prefs_->provider();
    const bool providerChanged = stored != shownProvider_;
    shownProvider_ = stored;
    {
        const QSignalBlocker block(providers_);
        for (int i = 0; i < static_cast<int>(std::size(SettingsAdvisor::allProviders)); ++i)
            if (SettingsAdvisor::allProviders[i] == stored) providers_->setCurrentIndex(i);
    }
    enabled_->setChecked(prefs_->enabled());
    sendPreview_->setChecked(prefs_->sendPreview());
    // Every edit is stored at once, so a field the user is typing in already
    // shows what is stored and stays untouched.
    const QString endpoint = qtext(prefs_->endpoint(stored));
    if (endpoint_->text() != endpoint) endpoint_->setText(endpoint);
    const QString model = qtext(prefs_->model(stored));
    if (model_->text() != model) model_->setText(model);
    showKeyRow();
    if (providerChanged) loadKey();
}

void AssistantTab::showKeyRow() {
    auto* form = qobject_cast<QFormLayout*>(layout());
    if (!form) return;
    const bool wanted = SettingsAdvisor::needsKey(shownProvider_);
    if (form->isRowVisible(keyLabel_) == wanted && keyRowShown_) return;
    keyRowShown_ = true;
    form->setRowVisible(keyLabel_, wanted);
    relayOut();
}

void AssistantTab::relayOut() {
    // The window holding the tab takes the height the rows now need: the
    // layouts above learn of the new size hint, and a window of fixed size
    // is sized anew, at once rather than at some later layout pass. Called
    // whenever a text of the tab changes or a row appears or goes.
    //
    // First the rows that hold a layout of their own (the action row with
    // the status line) take their new heights: read from before the change
    // (a status of three lines that has just been cleared), they would size
    // the window too tall now, and once it shrank at a later pass the form
    // would keep the rows placed for the taller one.
    for (QWidget* row : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (row->layout()) {
            row->layout()->invalidate();
            row->layout()->activate();
        }
    if (layout()) layout()->invalidate();
    updateGeometry();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (w->layout()) w->layout()->invalidate();
        w->updateGeometry();
        if (w->isWindow()) {
            if (w->layout()) w->layout()->activate();
            break;
        }
    }
}

void AssistantTab::showModels() {
    modelMenu_->clear();
    for (const QString& name : models_) {
        QAction* entry = modelMenu_->addAction(menuText(name));
        connect(entry, &QAction::triggered, this, [this, name] { chooseModel(name); });
    }
    if (modelChoice_->isVisibleTo(this) == models_.empty()) {
        modelChoice_->setVisible(!models_.empty());
        relayOut();
    }
}

QSize AssistantTab::sizeHint() const {
    // The form's fixed width, and the height its wrapped notes need there.
    QSize hint = QWidget::sizeHint();
    hint.setWidth(formWidth);
    if (layout() && layout()->hasHeightForWidth()) hint.setHeight(layout()->heightForWidth(formWidth));
    return hint;
}

QString AssistantTab::status() const { return status_->text(); }

void AssistantTab::setStatus(const QString& text) {
    if (status_->text() == text) return;
    status_->setText(text);
    status_->setToolTip(plainToolTip(text));
    relayOut();
}

void AssistantTab::onKeyringWorker(std::function<void()> job) {
    ++keyringCalls_;
    showKeyringWork();
    keyringWorker().start(std::move(job));
}

void AssistantTab::keyringCallEnded() {
    if (keyringCalls_ > 0) --keyringCalls_;
    showKeyringWork();
}

void AssistantTab::showKeyringWork() {
    const bool waiting = keyringCalls_ > 0;
    if (keyringWait_->isVisibleTo(this) != waiting) {
        keyringWait_->setVisible(waiting);
        relayOut();
    }
    // Both store the typed key: not again before the keyring has answered.
    test_->setEnabled(!waiting);
    save_->setEnabled(!waiting);
}

void AssistantTab::onPool(std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); }

void AssistantTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Coming back from being minimised keeps what was typed.
    if (!event->spontaneous()) loadKey();
}

void AssistantTab::chooseProvider(Provider provider) {
    prefs_->setProviderRaw(std::string(SettingsAdvisor::rawValue(provider)));
    // Shown at once (the observer's queued call then finds nothing new).
    showPrefs();
}

void AssistantTab::loadKey() {
    const uint64_t generation = ++keyGeneration_;
    // A test still on its way belongs to what was shown before.
    ++testGeneration_;
    models_.clear();
    showModels();
    setStatus(QString());
    keyEdited_ = false;
    keyringKey_.reset();
    key_->clear();
    key_->setPlaceholderText(QString());
    key_->setToolTip(QString());
    const Provider provider = shownProvider_;
    if (!SettingsAdvisor::needsKey(provider)) {
        // A local server is sent no key: nothing to read.
        keyState_ = KeyState::loaded;
        key_->setEnabled(true);
        return;
    }
    keyState_ = KeyState::loading;
    // Nothing can be typed over a key that is still on its way.
    key_->setEnabled(false);
    key_->setPlaceholderText(qtext(L("Warte auf den Schlüsselbund …")));
    onKeyringWorker([backend = backend_, mailbox = mailbox_, provider, generation] {
        std::optional<std::string> key;
        QString error;
        try {
            key = backend->readKey(provider);
        } catch (...) {
            error = describe(std::current_exception());
        }
        mailbox->post([generation, key = std::move(key), error](AssistantTab& tab) {
            tab.keyLoaded(generation, key, error);
        });
    });
}

void AssistantTab::keyLoaded(uint64_t generation, std::optional<std::string> key, QString error) {
    keyringCallEnded();
    if (generation != keyGeneration_) return;
    key_->setEnabled(true);
    key_->setPlaceholderText(QString());
    if (error.isEmpty()) {
        keyState_ = KeyState::loaded;
        keyringKey_ = key.value_or(std::string());
        key_->setText(qtext(*keyringKey_));
        return;
    }
    // Not "no key": the keyring could not say. The field stays empty and is
    // not written back unless the user types a key.
    keyState_ = KeyState::failed;
    key_->clear();
    key_->setPlaceholderText(error);
    key_->setToolTip(plainToolTip(error));
    setStatus(failure(error));
}

std::optional<std::string> AssistantTab::knownKey() const {
    if (keyEdited_ || keyState_ == KeyState::loaded) return typedKey(*key_);
    return std::nullopt;
}

std::optional<std::string> AssistantTab::newKey() const {
    if (!SettingsAdvisor::needsKey(shownProvider_) || !keyEdited_) return std::nullopt;
    std::string key = typedKey(*key_);
    if (keyringKey_ == key) return std::nullopt;
    return key;
}

std::optional<std::string> AssistantTab::keyToKeepOnLeaving() const {
    // An emptied field is no key to keep: removing the stored key takes
    // Return or "Speichern".
    std::optional<std::string> key = newKey();
    if (key && key->empty()) return std::nullopt;
    return key;
}

void AssistantTab::save() {
    if (!newKey()) {
        // The preferences are stored with every edit; an untouched key field,
        // or a key stored already, holds nothing new.
        setStatus(qtext(L("Gespeichert")));
        return;
    }
    storeEditedKey(true);
}

void AssistantTab::submitKey() {
    if (newKey()) storeEditedKey(false);
}

void AssistantTab::leaveKeyField() {
    if (keyToKeepOnLeaving()) storeEditedKey(false);
}

void AssistantTab::storeEditedKey(bool announce) {
    const uint64_t generation = keyGeneration_;
    keyringKey_ = typedKey(*key_);
    onKeyringWorker([backend = backend_, mailbox = mailbox_, provider = shownProvider_, key = *keyringKey_,
                     generation, announce] {
        QString error;
        try {
            backend->storeKey(provider, key);
        } catch (...) {
            error = describe(std::current_exception());
        }
        mailbox->post([generation, error, announce](AssistantTab& tab) { tab.keyStored(generation, error, announce); });
    });
}

void AssistantTab::keyStored(uint64_t generation, QString error, bool announce) {
    keyringCallEnded();
    if (generation != keyGeneration_) return;
    if (!error.isEmpty()) {
        // What the keyring holds now is not known: the next Return, leaving
        // or "Speichern" tries again.
        keyringKey_.reset();
        setStatus(failure(error));
    } else if (announce) {
        setStatus(qtext(L("Gespeichert")));
    }
}

void AssistantTab::startConnectionTest() {
    const uint64_t generation = ++testGeneration_;
    const Provider provider = shownProvider_;
    const std::string endpoint = prefs_->endpoint(provider);
    auto test = [backend = backend_, mailbox = mailbox_, provider, endpoint, generation](std::string key) {
        onPool([backend, mailbox, provider, endpoint, generation, key = std::move(key)] {
            SettingsAdvisor::ConnectionTest result = backend->testConnection(provider, endpoint, key);
            mailbox->post([generation, result = std::move(result)](AssistantTab& tab) {
                tab.testFinished(generation, result);
            });
        });
    };
    if (!SettingsAdvisor::needsKey(provider)) {
        test(std::string());
        return;
    }
    // A typed key is stored first, so a tested key is also a saved one; an
    // untouched field stands for the stored key, read first when the field
    // could not show it. A key stored already is not stored again.
    const bool store = newKey().has_value();
    const std::optional<std::string> known = knownKey();
    if (store) keyringKey_ = known;
    onKeyringWorker([backend = backend_, mailbox = mailbox_, provider, generation, keyGeneration = keyGeneration_,
                     store, known, test] {
        std::string key = known.value_or(std::string());
        try {
            if (store)
                backend->storeKey(provider, key);
            else if (!known)
                key = backend->readKey(provider).value_or(std::string());
        } catch (...) {
            SettingsAdvisor::ConnectionTest failed;
            failed.status = failure(describe(std::current_exception())).toStdString();
            mailbox->post([generation, keyGeneration, store, failed](AssistantTab& tab) {
                tab.keyringCallEnded();
                // A store that failed leaves the keyring's key unknown.
                if (store && keyGeneration == tab.keyGeneration_) tab.keyringKey_.reset();
                tab.testFinished(generation, failed);
            });
            return;
        }
        mailbox->post([](AssistantTab& tab) { tab.keyringCallEnded(); });
        test(std::move(key));
    });
}

void AssistantTab::testFinished(uint64_t generation, SettingsAdvisor::ConnectionTest result) {
    // Overtaken by a later test or a provider change.
    if (generation != testGeneration_) return;
    setStatus(qtext(result.status));
    if (result.models) {
        models_.clear();
        for (const std::string& name : *result.models) models_ << qtext(name);
        showModels();
    }
}

void AssistantTab::chooseModel(const QString& name) {
    prefs_->setModel(shownProvider_, name.toStdString());
    model_->setText(name);
}

} // namespace fennik
