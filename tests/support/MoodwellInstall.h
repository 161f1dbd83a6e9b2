// Test helpers for runs that start the real state host: Moodwell, its configuration and its
// publisher module copied from the build into an install folder, with their signatures.
#pragma once

#include <filesystem>
#include <string>

namespace zeltest {

// Copies a built file into folder, with its signature beside it when the build signed it.
inline void CopyWithSignature(const std::string& file, const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string name = fs::path(file).filename().string();
    fs::copy_file(file, folder + "/" + name, fs::copy_options::overwrite_existing);
    if (fs::exists(file + ".sig")) {
        fs::copy_file(file + ".sig", folder + "/" + name + ".sig",
                      fs::copy_options::overwrite_existing);
    }
}

// moodwell, publisher: the built Moodwell program and MoodwellPublisher library; Moodwell.xml is
// taken from Moodwell's build folder.
inline void InstallMoodwell(const std::string& moodwell, const std::string& publisher,
                            const std::string& folder) {
    namespace fs = std::filesystem;
    CopyWithSignature(moodwell, folder);
    CopyWithSignature(publisher, folder);
    fs::copy_file(fs::path(moodwell).parent_path() / "Moodwell.xml", folder + "/Moodwell.xml",
                  fs::copy_options::overwrite_existing);
}

}  // namespace zeltest
