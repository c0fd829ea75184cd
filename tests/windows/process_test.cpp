// Starting the installer: a program whose path holds blanks and Cyrillic, given arguments with blanks,
// quotes and backslashes, receives each argument exactly as given.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::platform {
namespace {

namespace fs = std::filesystem;

// Paths and arguments travel as UTF-8 (the narrow forms of a path on Windows use the ANSI code page).
fs::path utf8Path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}
std::string utf8Text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string waitForFile(const fs::path& file) {
    // A real process: its start and its file take a moment under Wine.
    for (int i = 0; i < 300 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessStart, ArgumentsArriveExactlyAsGivenWhateverThePath) {
    const fs::path self = executablePath();
    ASSERT_TRUE(fs::exists(self.parent_path() / "args_echo.exe"));
    const fs::path dir = fs::temp_directory_path() / "tavrik process test" / utf8Path("Нова папка (2)");
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir);
    // A file name may not hold a quote on Windows; blanks, a dot and Cyrillic it may.
    const fs::path copy = dir / utf8Path("setup 1.0 ново.exe");
    fs::copy_file(self.parent_path() / "args_echo.exe", copy);
    const fs::path out = dir / "received args.txt";

    const std::vector<std::string> args = {
        "/VERYSILENT",     "two words", "quote\"inside",      "trailing\\", "C:\\Program Files\\",
        "back\\\\\"slash", "",          "Кирилица и интервал"};
    std::vector<std::string> all = {utf8Text(out)};
    all.insert(all.end(), args.begin(), args.end());
    startProcess(copy, all);

    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    expected += "END\n";
    EXPECT_EQ(waitForFile(out), expected);
    fs::remove_all(dir.parent_path());
}

TEST(ProcessStart, AMissingProgramIsAnError) {
    EXPECT_THROW(startProcess(fs::temp_directory_path() / "no such setup.exe", {"/SP-"}), std::runtime_error);
}

} // namespace
} // namespace tavrik::platform
