#pragma once
// "WindowsInnoInstaller": the hand-off to the setup program. Only a copy installed by the setup (its
// uninstaller "unins000.exe" lies beside the executable) can update itself: the new installer runs
// silently over it and starts the till again, while the till closes.

#include "update/update_service.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrik {

class WindowsInnoInstaller final : public UpdateInstaller {
public:
    // Writes the events log entry, closes the store and ends the process.
    using Closing = std::function<void()>;
    using Start = std::function<void(const std::filesystem::path&, const std::vector<std::string>&)>;

    struct Options {
        // The running program's folder; the executable's when empty.
        std::filesystem::path programFolder;
        // The folder that holds the download folder; the platform's when empty.
        std::filesystem::path downloadBase;
        // How the installer is started; the platform's process start when not given.
        Start start;
        std::function<void(const std::string&)> diagnostics;
    };

    static constexpr const char* kUninstaller = "unins000.exe";
    static constexpr const char* kFolderName = "TavrikCash-update";
    static const std::vector<std::string>& arguments();

    // An installer when the running copy was installed by the setup; none otherwise.
    static std::unique_ptr<WindowsInnoInstaller> fromEnvironment(Closing closing, Options options = {});

    std::filesystem::path downloadDir() override;
    void apply(const UpdateInfo& update, const std::filesystem::path& file) override;

private:
    WindowsInnoInstaller(Closing closing, Options options);
    void _say(const std::string& line) const;

    Closing closing_;
    Options options_;
};

} // namespace tavrik
