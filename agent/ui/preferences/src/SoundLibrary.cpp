/*
 * Finds and plays named sounds with libcanberra. The search folders come from the caller or from
 * the XDG data directories. availableSounds lists the file stems found in them, and pathForSound
 * resolves a name to the first matching file in folder order. play creates the canberra context
 * lazily on first use. It plays the matching file, and otherwise asks the sound theme for an event
 * with that name.
 */
#include "preferences/SoundLibrary.h"

#include <canberra.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "velt/Logger.h"

namespace velt::ui {

namespace fs = std::filesystem;

// Owns one canberra context. A failed create leaves context null, and the destructor frees only a
// context that was created.
struct SoundLibrary::Context {
    ca_context* context = nullptr;
    Context() {
        if (ca_context_create(&context) != CA_SUCCESS) {
            context = nullptr;
        }
    }
    ~Context() {
        if (context != nullptr) {
            ca_context_destroy(context);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

SoundLibrary::SoundLibrary(std::optional<std::vector<std::string>> folders)
    : folders_(folders ? std::move(*folders) : standardFolders()) {}

SoundLibrary::~SoundLibrary() = default;

std::vector<std::string> SoundLibrary::standardFolders() {
    std::vector<std::string> dataDirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // Like the XDG rules, an empty variable counts as unset. For example, with only HOME set to
    // /h, the data directories are /h/.local/share, /usr/local/share and /usr/share, giving six
    // folders: each with /sounds and with /sounds/freedesktop/stereo.
    if (dataHome != nullptr && *dataHome != '\0') {
        dataDirs.emplace_back(dataHome);
    } else if (home != nullptr && *home != '\0') {
        dataDirs.push_back(std::string(home) + "/.local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream system(dirs != nullptr && *dirs != '\0' ? dirs
                                                               : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(system, dir, ':');) {
        if (!dir.empty()) {
            dataDirs.push_back(dir);
        }
    }
    std::vector<std::string> folders;
    for (const std::string& dir : dataDirs) {
        folders.push_back(dir + "/sounds");
        folders.push_back(dir + "/sounds/freedesktop/stereo");
    }
    return folders;
}

std::vector<std::string> SoundLibrary::availableSounds() const {
    std::vector<std::string> names;
    for (const std::string& folder : folders_) {
        std::error_code error;
        // Missing or unreadable folders, and errors while iterating, end that folder's scan
        // quietly instead of throwing. The scan is not recursive.
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kind;
            if (it->is_regular_file(kind)) {
                // Only the stem is kept, so "bell.oga" lists as "bell". The same name found in two
                // folders is listed twice.
                names.push_back(it->path().stem().string());
            }
        }
    }
    // The sort ignores case, and being stable it keeps folder order among names that differ only
    // in case.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return lower(a) < lower(b);
    });
    return names;
}

std::optional<std::string> SoundLibrary::pathForSound(const std::string& name) const {
    if (!isUsableName(name)) {
        return std::nullopt;
    }
    // Folders are searched in order, so a user folder listed first shadows a system one. Order
    // inside one folder follows the directory iterator.
    for (const std::string& folder : folders_) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kind;
            if (it->is_regular_file(kind) && it->path().stem().string() == name) {
                return it->path().string();
            }
        }
    }
    return std::nullopt;
}

bool SoundLibrary::isUsableName(const std::string& name) {
    // Allows 1 to 255 bytes, with no control bytes, DEL or '/', so a name stays a single file
    // stem.
    return !name.empty() && name.size() <= 255 &&
           std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c < 0x20 || c == '/' || c == 0x7f; });
}

bool SoundLibrary::play(const std::string& name) {
    if (!isUsableName(name)) {
        return false;
    }
    if (!context_) {
        context_ = std::make_unique<Context>();
    }
    // If the context could not be created, play fails every time; a context is never created
    // again.
    if (context_->context == nullptr) {
        return false;
    }
    int result = CA_ERROR_NOTFOUND;
    if (const auto path = pathForSound(name)) {
        result = ca_context_play(context_->context, 0, CA_PROP_MEDIA_FILENAME, path->c_str(),
                                 CA_PROP_EVENT_DESCRIPTION, name.c_str(), nullptr);
    } else {
        // With no file of that name, "Pop" is played as the theme event "message"; any other name
        // is used as the event id as it is.
        const std::string event = name == "Pop" ? std::string("message") : name;
        result = ca_context_play(context_->context, 0, CA_PROP_EVENT_ID, event.c_str(),
                                 CA_PROP_EVENT_DESCRIPTION, name.c_str(), nullptr);
    }
    // A failure is logged at info level and reported to the caller only through the false result.
    if (result != CA_SUCCESS) {
        Logger::shared().info("The sound {} was not played: {}", name, ca_strerror(result));
        return false;
    }
    return true;
}

}  // namespace velt::ui
