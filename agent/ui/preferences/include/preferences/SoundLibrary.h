#pragma once
// The notification sounds a person can choose: the files of the sound folders, named by their file
// name without its extension, and played through the desktop's sound service (libcanberra).
//
// The folders, in reading order: the user's ($XDG_DATA_HOME/sounds), each system data folder's
// "sounds" ($XDG_DATA_DIRS), and the freedesktop sound theme's stereo folder in each of those. The
// list has every regular file of every folder, sorted case-insensitively; a folder that cannot be
// read adds nothing, and a name found in two folders is listed twice.
//
// A name that no file has is played as a sound-theme event of that name; the registered default
// "Pop" falls back to the theme's "message" event, so it keeps sounding without a file named Pop.
//
// Threading: the main thread. The playing context is made on first use and kept.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velt::ui {

class SoundLibrary {
  public:
    // nullopt: the folders above, from the environment.
    explicit SoundLibrary(std::optional<std::vector<std::string>> folders = std::nullopt);
    ~SoundLibrary();
    SoundLibrary(const SoundLibrary&) = delete;
    SoundLibrary& operator=(const SoundLibrary&) = delete;

    static std::vector<std::string> standardFolders();
    const std::vector<std::string>& folders() const { return folders_; }

    std::vector<std::string> availableSounds() const;
    // The first file named `name` in reading order; nullopt when none.
    std::optional<std::string> pathForSound(const std::string& name) const;
    // A name that can be shown and played: not empty, no path separators, no control characters.
    static bool isUsableName(const std::string& name);
    // Starts playing `name` (a preview; no wait). False when the sound service refused it.
    bool play(const std::string& name);

  private:
    std::vector<std::string> folders_;
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velt::ui
