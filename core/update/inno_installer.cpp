/*
 * Decides whether the running copy can update itself and hands a downloaded installer over to the
 * system. fromEnvironment gives an instance only when the uninstaller lies in the program folder.
 * downloadDir then empties and names the download folder, and apply renames the file, starts it
 * with the silent arguments and calls the closing callback. A refused name, a failed rename or a
 * failed start leaves apply as an UpdateException, before the callback is reached.
 */
#include "update/inno_installer.h"

#include "platform/process.h"

#include <cstdio>
#include <system_error>

namespace tavrik {

const std::vector<std::string>& WindowsInnoInstaller::arguments() {
    // No wizard or progress window, no message boxes, no reboot, no opening prompt.
    static const std::vector<std::string> args{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-"};
    return args;
}

WindowsInnoInstaller::WindowsInnoInstaller(Closing closing, Options options)
    : closing_(std::move(closing))
    , options_(std::move(options)) {}

void WindowsInnoInstaller::_say(const std::string& line) const {
    if (options_.diagnostics) {
        options_.diagnostics(line);
        return;
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::unique_ptr<WindowsInnoInstaller> WindowsInnoInstaller::fromEnvironment(Closing closing,
                                                                            Options options) {
    std::filesystem::path folder = options.programFolder;
    if (folder.empty()) {
        try {
            folder = platform::executablePath().parent_path();
        } catch (const std::exception&) {
            folder.clear();
        }
    }
    std::error_code ec;
    // An empty folder means the executable's path could not be found. Without that test the
    // uninstaller would be looked up relative to the current directory.
    if (!folder.empty() && std::filesystem::is_regular_file(folder / kUninstaller, ec)) {
        options.programFolder = folder;
        // The constructor is private, so std::make_unique cannot call it.
        return std::unique_ptr<WindowsInnoInstaller>(
            new WindowsInnoInstaller(std::move(closing), std::move(options)));
    }
    // No instance exists here to call _say on, so the choice between diagnostics and stderr is
    // repeated.
    const std::string line =
        "[Update] " + folder.string() + " was not installed by the setup — no self-update";
    if (options.diagnostics)
        options.diagnostics(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    return nullptr;
}

// Clears what earlier downloads left but keeps the folder itself. A missing folder is not created
// here, so the returned path may not exist yet.
std::filesystem::path WindowsInnoInstaller::downloadDir() {
    const std::filesystem::path base =
        options_.downloadBase.empty() ? platform::updateDownloadBase() : options_.downloadBase;
    const std::filesystem::path folder = base / kFolderName;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        // Stepping with increment(ec) ends the loop on an error, where a range-based for would
        // throw.
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code ignored; // an entry that cannot be deleted stays
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
    return folder;
}

void WindowsInnoInstaller::apply(const UpdateInfo& update, const std::filesystem::path& file) {
    const std::string name = update.fileName();
    // The check refuses such a manifest already; the name is checked again where it becomes a path.
    if (!UpdateService::isSafeFileName(name)) throw UpdateException("unusable installer file name");
    // Stays in the download's own folder: /x/part with the name setup.exe becomes /x/setup.exe.
    const std::filesystem::path installer = file.parent_path() / name;
    std::error_code ec;
    std::filesystem::rename(file, installer, ec);
    if (ec) throw UpdateException("cannot rename " + file.string() + ": " + ec.message());
    // A downloaded file is not executable on POSIX systems; the setup runs as the owner only.
    std::filesystem::permissions(installer, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, ec);
    std::string line = "[Update] Running " + installer.string();
    for (const auto& a : arguments())
        line += " " + a;
    _say(line);
    try {
        if (options_.start)
            options_.start(installer, arguments());
        else
            platform::startProcess(installer, arguments());
    } catch (const std::exception& e) {
        throw UpdateException(e.what());
    }
    // Comes last because the callback ends the process; after a failed start the till keeps
    // running.
    if (closing_) closing_();
}

} // namespace tavrik
