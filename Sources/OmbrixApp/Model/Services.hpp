#pragma once
// What the model needs from the desktop, as small interfaces: the window fills
// them with the real dialogs and desktop calls, the tests with fakes. All are
// called on the main thread, except the advisor client (see there).

#include "Advisor/SettingsAdvisor.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

// A file type offered by a dialog: its name and the extensions (lower case,
// without the dot) of the files it lets the user pick.
struct FileType {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileType&) const = default;
};

// The target of a save dialog as the user confirmed it, completed: a name
// that ends in an extension of one of the offered types (in any letter case)
// is kept as typed; any other name gets the first extension of the chosen
// type (`types[chosen]`, else the first type that has one), also when the
// name holds dots of its own ("jup_2026.10.03" gives
// "jup_2026.10.03.qvsession"). Without types the path stays as it is.
std::filesystem::path withSaveExtension(const std::filesystem::path& path, const std::vector<FileType>& types,
                                        size_t chosen = 0);

struct OpenRequest {
    std::string message;              // the dialog's caption
    std::vector<FileType> types;      // empty: any file
    // Files that stand for the folder holding them (a folder of frames is
    // one capture): listed beside `types`; choosing one chooses its folder,
    // and confirming with nothing chosen inside a folder of them chooses
    // that folder. Needs allowFolders.
    std::vector<FileType> folderTypes;
    bool allowFiles = true;
    bool allowFolders = false;
    bool multiple = false;
    std::optional<std::filesystem::path> folder; // where it opens
};

struct SaveRequest {
    std::string message;
    std::vector<FileType> types;
    std::string proposedName;
    std::optional<std::filesystem::path> folder;
};

struct FolderRequest {
    std::string message;
    bool allowCreate = true;
    std::optional<std::filesystem::path> folder;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen files or folders in the dialog's order; empty when cancelled.
    virtual std::vector<std::filesystem::path> chooseOpen(const OpenRequest& request) = 0;
    // The chosen target, ending in an extension of the offered types
    // (withSaveExtension); nothing when cancelled.
    virtual std::optional<std::filesystem::path> chooseSave(const SaveRequest& request) = 0;
    virtual std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Shows the files selected in the file manager, or else opens the folder
    // of the first with the desktop's folder handler. The answers may come
    // later, on the main thread: `failed` when neither could show them,
    // `shown` when one did; at most one of the two is called.
    virtual void reveal(const std::vector<std::filesystem::path>& files, std::function<void()> failed,
                        std::function<void()> shown) = 0;
    // Starts the program at `program` with the file; false when it could not
    // be started (missing, not executable).
    virtual bool openWith(const std::filesystem::path& program, const std::filesystem::path& file) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale, for the read-rate meter.
    virtual double monotonicSeconds() = 0;
    // Seconds since 1970 (UTC), for start times.
    virtual double wallSeconds() = 0;
};

// The real clock (std::chrono).
class SystemClock final : public Clock {
public:
    double monotonicSeconds() override;
    double wallSeconds() override;
};

// The assistant's way out: the stored API keys and the request to the
// language-model provider. Both calls run on a worker thread of the model,
// never on the main thread: the keyring may wait for an unlock prompt, the
// request for minutes.
class AdvisorClient {
public:
    virtual ~AdvisorClient() = default;
    // The key stored for a cloud provider, nothing when none is stored.
    // Throws when the key store cannot be reached.
    virtual std::optional<std::string> apiKey(SettingsAdvisor::Provider provider) = 0;
    // One request; throws the advisor's errors. Gives up with
    // CancellationError soon after `cancel` turns true (the model quits).
    virtual SettingsAdvisor::Proposal ask(const SettingsAdvisor::Config& config,
                                          const SettingsAdvisor::Summary& summary, std::string_view language,
                                          const std::atomic<bool>& cancel) = 0;
};

// Everything handed to the model at creation. A missing dialog or desktop
// means the corresponding operations do nothing; a missing clock is the
// system clock; a missing advisor client is the real one (the keyring and
// the provider's HTTPS endpoint).
struct Services {
    std::shared_ptr<FileDialogs> dialogs;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<AdvisorClient> advisor;
};

} // namespace fennik
