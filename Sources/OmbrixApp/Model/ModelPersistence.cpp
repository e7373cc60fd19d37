// The state the model keeps outside the process: the recently opened files
// and the settings last used per alignment mode (both in the defaults store),
// preset files (one set of settings) and session files (capture, settings,
// alignment points, colour override, calibration and output folder).

#include "Model/AppModel.hpp"
#include "Model/SessionFile.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Engine/Calibration.hpp"
#include "Files/SERColor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

namespace fennik {

using nlohmann::json;

namespace {

constexpr const char* recentFilesKey = "recentFiles";
constexpr const char* planetSettingsKey = "lastSettings.planet";
constexpr const char* surfaceSettingsKey = "lastSettings.surface";
constexpr size_t maxRecentFiles = 12;

const char* settingsKey(StackSettings::AlignMode mode) {
    return mode == StackSettings::AlignMode::surface ? surfaceSettingsKey : planetSettingsKey;
}

// One spelling per file: absolute, without "." and ".." components or a
// trailing separator. Symbolic links are not resolved, so a capture reached
// through a link keeps the name the user chose.
std::filesystem::path standardised(const std::filesystem::path& url) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    if (ec) absolute = url;
    std::filesystem::path normal = absolute.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Type names are product names, alike in both languages.
FileType sessionFileType() { return FileType{"Ombrix Session", {"qvsession"}}; }
FileType presetFileType() { return FileType{"Ombrix Preset", {"qvpreset"}}; }
FileType jsonFileType() { return FileType{"JSON", {"json"}}; }

// The file's name as the status line shows it.
std::string shownName(const std::filesystem::path& url) { return displayText(standardised(url).filename()); }

// The colour numbers a session file may restore: the file's own layout (−1)
// or a one-plane layout. A three-plane layout cannot be forced on a capture.
bool restorableColorOverride(int32_t value) {
    if (value == -1) return true;
    const auto color = serColorFromRaw(value);
    return color && planes(*color) == 1;
}

// What the load's message adds about percentages it did not take.
std::string percentsDroppedNote(size_t dropped) {
    return L("%@ Stack-Prozente verworfen (doppelt, außerhalb 0–100 oder über %@ Werte)",
             intText(static_cast<int64_t>(dropped)), intText(static_cast<int64_t>(maxStackPercents)));
}

// The recent files as stored, read leniently: entries that are no paths are
// dropped, at most the first twelve are taken.
PathList recentFilesFrom(const std::optional<json>& stored) {
    PathList list;
    if (stored && stored->is_array()) {
        for (const json& entry : *stored) {
            if (list.size() == maxRecentFiles) break;
            if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
                list.emplace_back(entry.get<std::string>());
        }
    }
    return list;
}

PathList storedRecentFiles() {
    try {
        return recentFilesFrom(DefaultsStore::shared().value(recentFilesKey));
    } catch (...) {
        // A damaged entry only costs the list; the model goes on without it.
        return {};
    }
}

// The list as the store keeps it. The store is JSON, whose text is UTF-8,
// while a path is any bytes: a path that cannot be written as JSON stays out.
json storableRecentFiles(const PathList& list) {
    json paths = json::array();
    for (const auto& url : list) {
        std::string text = url.string();
        if (isValidUTF8(text)) paths.push_back(std::move(text));
    }
    return paths;
}

// The recent list after opening `entry`: it first, then the stored entries,
// and this run's paths that the store cannot hold, each after the entry it
// followed in `shown`.
PathList recentFilesWith(const std::filesystem::path& entry, const PathList& stored, const PathList& shown) {
    PathList list{entry};
    for (const auto& path : stored)
        if (standardised(path) != entry) list.push_back(path);
    std::filesystem::path previous = entry;
    for (const auto& old : shown) {
        if (isValidUTF8(old.string()) || standardised(old) == entry) {
            previous = old;
            continue;
        }
        const auto at = std::find(list.begin(), list.end(), previous);
        list.insert(at == list.end() ? list.begin() + 1 : at + 1, old);
        previous = old;
    }
    if (list.size() > maxRecentFiles) list.resize(maxRecentFiles);
    return list;
}

// The window's words for what the defaults store found wrong with its file.
std::string noticeText(const DefaultsStore::Notice& notice) {
    using Kind = DefaultsStore::Notice::Kind;
    using Damage = DefaultsStore::Notice::Damage;
    switch (notice.kind) {
    case Kind::unreadable:
        return L("Einstellungsdatei nicht lesbar: %@ – Einstellungen gelten nur bis zum Beenden",
                 displayText(notice.file));
    case Kind::noFolder:
        return L("Kein eigener Ordner für die Einstellungen (HOME fehlt) – Einstellungen gelten nur bis zum Beenden");
    case Kind::reset: break;
    }
    std::string damage;
    switch (notice.damage) {
    case Damage::tooDeep: damage = L("zu tief verschachtelt"); break;
    case Damage::tooLarge: damage = L("zu groß"); break;
    case Damage::folder: damage = L("ein Ordner"); break;
    case Damage::notRegular: damage = L("keine gewöhnliche Datei"); break;
    case Damage::notJSON:
    case Damage::none: damage = L("kein JSON-Objekt"); break;
    }
    return L("Einstellungen zurückgesetzt (%@): die alte Datei liegt jetzt unter %@", damage,
             displayText(notice.movedTo));
}

// The window's words for a change of the settings that was not saved.
std::string saveNoticeText(const DefaultsStore::SaveNotice& notice) {
    using Kind = DefaultsStore::SaveNotice::Kind;
    std::string why;
    switch (notice.kind) {
    case Kind::failed: why = excerpt(notice.error); break;
    case Kind::refused: why = L("die Einstellungsdatei würde größer als %@ MiB", intText(DefaultsStore::maxFileBytes >> 20)); break;
    case Kind::waiting: why = L("die Einstellungsdatei ist von einem anderen Ombrix gesperrt"); break;
    case Kind::kept:
        why = L("die Einstellungsdatei ist von einem anderen Ombrix gesperrt – die Änderungen werden beim nächsten Start übernommen");
        break;
    case Kind::saved: return L("Einstellungen doch noch gespeichert");
    }
    return L("Einstellungen nicht gespeichert: %@", why);
}

} // namespace

// MARK: Recent files

void AppModel::loadRecentFiles() {
    assign(recentFiles_, storedRecentFiles(), &AppModel::recentFilesChanged);
    // What the first read of the settings found is told at the start and
    // once more with the next message, which an opening at once would
    // otherwise put in its place.
    const std::string note = takeSettingsNote();
    if (note.empty()) return;
    setMessage(note);
    settingsNote_ = note;
}

std::string AppModel::takeSettingsNote() {
    std::string note;
    try {
        if (const auto notice = DefaultsStore::shared().takeNotice()) note = noticeText(*notice);
        while (const auto saved = DefaultsStore::shared().takeSaveNotice())
            note += (note.empty() ? "" : " · ") + saveNoticeText(*saved);
    } catch (...) {
    }
    return note;
}

void AppModel::showSettingsNote() {
    // Within an action, the message that ends it takes the note.
    if (noteHolds_ > 0) return;
    const std::string note = takeSettingsNote();
    if (note.empty()) return;
    const std::string shown = message_.toStdString();
    setMessage(shown.empty() ? note : shown + " · " + note);
}

bool AppModel::finishSettings() {
    bool written = true;
    try {
        written = DefaultsStore::shared().finish();
    } catch (...) {
    }
    // Told now, whatever an action holds back: the window is about to close.
    const std::string note = takeSettingsNote();
    if (!note.empty()) {
        const std::string shown = message_.toStdString();
        assign(message_, QString::fromStdString(shown.empty() ? note : shown + " · " + note), &AppModel::messageChanged);
    }
    return !written;
}

void AppModel::noteRecent(const std::filesystem::path& url) {
    const std::filesystem::path entry = standardised(url);
    // The stored list is read afresh and replaced under the store's lock:
    // another copy of the program may open files (or clear the list) at the
    // same time.
    PathList list;
    try {
        // Made again from the stored list, by copies, when the change has to
        // wait for another copy's lock.
        const PathList shown = recentFiles_;
        DefaultsStore::shared().update(recentFilesKey, [entry, shown](const std::optional<json>& stored) {
            return storableRecentFiles(recentFilesWith(entry, recentFilesFrom(stored), shown));
        });
        list = recentFilesWith(entry, recentFilesFrom(DefaultsStore::shared().value(recentFilesKey)), shown);
    } catch (...) {
        // Keeping the list is a convenience; failing to store it must not
        // stop the opening that noted it.
        if (list.empty()) list = recentFilesWith(entry, {}, recentFiles_);
    }
    assign(recentFiles_, std::move(list), &AppModel::recentFilesChanged);
}

void AppModel::clearRecentFiles() {
    assign(recentFiles_, PathList{}, &AppModel::recentFilesChanged);
    try {
        DefaultsStore::shared().remove(recentFilesKey);
    } catch (...) {
    }
}

// MARK: Remembered settings

void AppModel::rememberSettings() {
    try {
        DefaultsStore::shared().set(settingsKey(settings_.alignMode), settings_.toJSON());
    } catch (...) {
        // Settings that cannot be encoded (a NaN) are simply not remembered.
    }
}

StackSettings AppModel::rememberedSettings(const StackSettings& templ) const {
    try {
        const auto stored = DefaultsStore::shared().value(settingsKey(templ.alignMode));
        if (!stored || !stored->is_object()) return templ;
        StackSettings remembered = StackSettings::fromJSON(*stored);
        // A range belongs to one capture; a new one starts whole.
        remembered.firstFrame = 0;
        remembered.lastFrame = -1;
        return remembered;
    } catch (...) {
        return templ;
    }
}

// MARK: Presets

void AppModel::savePreset() {
    try {
        if (!services_.dialogs) return;
        SaveRequest request;
        request.types = {presetFileType()};
        request.proposedName =
            (settings_.alignMode == StackSettings::AlignMode::planet ? L("Planet") : L("Oberfläche")) + ".qvpreset";
        const auto url = services_.dialogs->chooseSave(request);
        if (!url) return;
        writeFileAtomically(*url, settings_.toJSON().dump(2) + "\n");
        setMessage(L("Voreinstellung gespeichert: %@", shownName(*url)));
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::loadPreset() {
    try {
        if (!services_.dialogs) return;
        OpenRequest request;
        request.types = {presetFileType(), jsonFileType()};
        const auto chosen = services_.dialogs->chooseOpen(request);
        if (chosen.empty()) return;
        const std::filesystem::path& url = chosen.front();
        StackSettings loaded;
        size_t droppedPercents = 0;
        try {
            const json document = readJSONDocument(url);
            if (!document.is_object()) throw FennikError(L("Voreinstellung beschädigt: kein JSON-Objekt"));
            // A missing key takes its default, but an object of which not one
            // key is a readable setting (a session file, {}) is no preset.
            size_t membersRead = 0;
            loaded = StackSettings::fromJSON(document, membersRead);
            // An empty list of percentages sets nothing (the stack would make
            // its 50 % all the same).
            if (loaded.stackPercents.empty() && membersRead > 0) --membersRead;
            if (membersRead == 0) throw FennikError(L("Die Datei enthält keine Einstellungen"));
            droppedPercents = boundStackPercents(loaded);
        } catch (const json::exception& e) {
            // Any of the JSON library's errors is damage of the file.
            throw FennikError(L("Voreinstellung beschädigt: %@", excerpt(e.what())));
        }
        // The frame range belongs to the open capture, not to the preset.
        loaded.firstFrame = settings_.firstFrame;
        loaded.lastFrame = settings_.lastFrame;
        setSettings(loaded);
        std::string text = L("Voreinstellung geladen: %@", shownName(url));
        if (droppedPercents > 0) text += " · " + percentsDroppedNote(droppedPercents);
        setMessage(text);
    } catch (...) {
        reportError(std::current_exception());
    }
}

// MARK: Session files

void AppModel::saveSession() {
    try {
        if (!session_ || !services_.dialogs) return;
        const std::filesystem::path capture = standardised(session_->ser->url());
        SaveRequest request;
        request.types = {sessionFileType()};
        request.folder = capture.parent_path();
        request.proposedName = capture.stem().string() + ".qvsession";
        const auto url = services_.dialogs->chooseSave(request);
        if (!url) return;

        SessionFile file;
        file.source = capture;
        file.settings = settings_;
        file.aps = aps_;
        file.colorOverride = colorOverride_;
        if (calibrationURL_) file.calibration = standardised(*calibrationURL_);
        if (outputFolder_) file.outputFolder = standardised(*outputFolder_);
        // Encoded before anything is written: a path that JSON cannot hold
        // ends here with its message, and no file is touched.
        const std::string text = file.encoded();
        writeFileAtomically(*url, text);
        setMessage(L("Sitzung gespeichert: %@", shownName(*url)));
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::loadSession(const std::filesystem::path& url) {
    try {
        // The messages of the opening and the calibration on the way are
        // replaced by the load's own.
        std::optional<NoteHold> hold(std::in_place, *this);
        // A file that cannot be read whole changes nothing.
        const SessionFile file = SessionFile::read(url);

        // Nothing of the file reaches the model before its capture is open: a
        // session whose capture has moved leaves the open capture, the held
        // calibration and the analysis as they were. The source is always
        // opened as a capture, never as a session file again: a session
        // naming itself (or another session) ends with the capture reader's
        // error instead of recursing.
        if (!openCapture(file.source)) return;

        // The session's calibration goes on the capture just opened, which no
        // run uses. One that cannot be read leaves the session without any:
        // the calibration held before belongs to other work, and the failure
        // is named after the success text.
        std::string calibrationFailure;
        if (file.calibration) {
            std::shared_ptr<const Calibration> calibration;
            try {
                calibration = Calibration::load(*file.calibration);
            } catch (...) {
                calibrationFailure = excerpt(errorDescription(std::current_exception()));
            }
            setCalibration(std::move(calibration), calibrationFailure.empty() ? OptionalPath(*file.calibration)
                                                                              : OptionalPath());
        }

        StackSettings settings = file.settings;
        const size_t droppedPercents = boundStackPercents(settings);
        setSettings(settings);
        // The frames shown next load with the session's demosaicing method.
        if (session_) session_->settings.debayer = settings_.debayer;
        setColorOverride(restorableColorOverride(file.colorOverride) ? file.colorOverride : -1);
        applyColorOverride();
        if (file.outputFolder) assign(outputFolder_, OptionalPath(*file.outputFolder), &AppModel::outputFolderChanged);

        // Points outside the capture would reach the grid editing and the
        // stack; only those within it are restored. More points than the
        // capture holds are not taken at all: every pass over them would
        // crawl, and the first analysis places its grid instead.
        APList points;
        size_t most = 0, pointsInCapture = 0;
        bool tooMany = false;
        if (session_) {
            const int64_t width = session_->width();
            const int64_t height = session_->height();
            for (const AlignmentPoint& p : file.aps)
                if (p.x >= 0 && p.y >= 0 && p.x < width && p.y < height) points.push_back(p);
            most = session_->maxAlignmentPoints();
            pointsInCapture = points.size();
            tooMany = pointsInCapture > most;
            if (tooMany) points.clear();
            session_->aps = points;
        }
        assign(aps_, std::move(points), &AppModel::apsChanged);
        // The first analysis keeps them when they all fit (the whole list:
        // a point dropped here does not fit).
        if (tooMany)
            sessionPoints_.reset();
        else
            sessionPoints_ = file.aps;

        noteRecent(url);
        std::string text = L("Sitzung geladen: %@ – bitte neu analysieren", shownName(url));
        if (tooMany)
            text += " · " + L("%@ Alignment-Punkte, die Aufnahme fasst höchstens %@: die Analyse setzt das Raster",
                              intText(static_cast<int64_t>(pointsInCapture)), intText(static_cast<int64_t>(most)));
        else if (file.repeatedPoints > 0)
            text += " · " + L("%@ doppelte Alignment-Punkte verworfen", intText(static_cast<int64_t>(file.repeatedPoints)));
        if (droppedPercents > 0) text += " · " + percentsDroppedNote(droppedPercents);
        if (!calibrationFailure.empty()) text += " · " + L("Kalibrierung nicht geladen: %@", calibrationFailure);
        // A calibration that does not fit the capture is held, not applied.
        hold.reset();
        setMessage(withCalibrationMismatch(std::move(text)));
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace fennik
