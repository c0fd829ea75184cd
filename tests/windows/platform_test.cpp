// The platform layer's Windows files on Windows itself (run under Wine here): the data protection API
// behind the secret box, the data folder under %APPDATA%, durable writes with wide paths, local time and
// its time zone, the scan codes Windows reports and the version resource of the executable.

#include "platform/data_dir.h"
#include "platform/durable_file.h"
#include "platform/folder_lock.h"
#include "platform/local_time.h"
#include "platform/program_version.h"
#include "platform/scan_codes.h"
#include "platform/secret_box.h"
#include "tavrik_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include <shlobj.h>
#include <winver.h>

namespace tavrik {
namespace {

namespace fs = std::filesystem;
using platform::SecretBox;

std::optional<std::wstring> wideEnv(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    if (v == nullptr) return std::nullopt;
    return std::wstring(v);
}

// Sets a variable of the process's C run-time environment for one test and restores it afterwards.
class EnvVar {
public:
    EnvVar(const wchar_t* name, const wchar_t* value)
        : name_(name)
        , old_(wideEnv(name)) {
        _wputenv_s(name, value);
    }
    ~EnvVar() { _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path scratchDir(const char* name) {
    const fs::path dir = fs::temp_directory_path() / "tavrik-windows-test" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(SecretBox, SealsAndOpensThroughTheDataProtectionApi) {
    SecretBox box(scratchDir("secret"));
    const std::string binary("a\0b\xff\x01z", 6);
    for (const std::string& plain :
         {std::string(), std::string("token-8f3a91"), std::string("Парола за настройките €"),
          std::string(5000, 'x'), binary}) {
        const std::string sealed = box.protect(plain, "velm_token");
        EXPECT_TRUE(SecretBox::isProtected(sealed));
        if (plain.size() > 4) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        EXPECT_EQ(box.unprotect(sealed, "velm_token"), plain) << plain.substr(0, 40);
    }
    // Nothing is kept in the key folder on Windows: the protection belongs to the user's account.
    EXPECT_TRUE(fs::is_empty(fs::temp_directory_path() / "tavrik-windows-test" / "secret"));
}

TEST(SecretBox, RefusesABoxOfAnotherSettingOrADamagedOne) {
    SecretBox box(scratchDir("secret"));
    const std::string sealed = box.protect("token-8f3a91", "velm_token");
    EXPECT_EQ(box.unprotect(sealed, "settings_password"), std::nullopt);

    std::vector<std::string> damaged;
    // A changed character in the encrypted data and in the signature that ends the protected bytes
    // (the last 24 bytes, 32 characters). Wine fills the salt of the header with a fixed text and does not
    // check it, so a change there is not one both systems refuse.
    for (std::size_t at : {sealed.size() - 40, sealed.size() - 3}) {
        std::string d = sealed;
        d[at] = d[at] == 'A' ? 'B' : 'A';
        damaged.push_back(d);
    }
    damaged.push_back(sealed.substr(0, sealed.size() - 8));     // cut short
    damaged.push_back(std::string(platform::kProtectedPrefix)); // nothing protected
    damaged.push_back(std::string(platform::kProtectedPrefix) + "@@not base64@@");
    damaged.push_back(std::string(platform::kProtectedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAA");
    for (const auto& d : damaged)
        EXPECT_EQ(box.unprotect(d, "velm_token"), std::nullopt) << d;

    // A value stored before protection existed is read as it stands.
    EXPECT_EQ(box.unprotect("plain-token", "velm_token"), "plain-token");
}

TEST(DataDir, IsTheUsersRoamingAppDataFolder) {
    const auto appData = wideEnv(L"APPDATA");
    ASSERT_TRUE(appData.has_value());
    const fs::path dir = platform::dataDir();
    EXPECT_EQ(dir, fs::path(*appData) / "Tavrik" / "TavrikCash");
    // The folder the shell gives the user for roaming application data.
    wchar_t known[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, known), S_OK);
    EXPECT_EQ(fs::path(known), fs::path(*appData));
    EXPECT_NE(dir.wstring().find(L"\\AppData\\Roaming\\Tavrik\\TavrikCash"), std::wstring::npos) << dir;

    EnvVar unset(L"APPDATA", L"");
    EXPECT_THROW(platform::dataDir(), std::runtime_error);
}

TEST(DurableFile, ReplacesTheOldContentUnderAWidePath) {
    const fs::path dir = scratchDir("durable") / fs::path(u8"Каса №1 данни");
    fs::create_directories(dir);
    const fs::path file = dir / fs::path(u8"настройки.json");
    platform::writeFileDurably(file, "{\"old\":1}");
    platform::writeFileDurably(file, "{\"new\":2}");
    EXPECT_EQ(readFile(file), "{\"new\":2}");
    EXPECT_FALSE(fs::exists(file.wstring() + L".tmp"));
    EXPECT_THROW(platform::writeFileDurably(dir / "missing" / "x.json", "x"), std::runtime_error);
}

TEST(FolderLock, OneHolderAtATimeAndTheTextStaysReadable) {
    const fs::path dir = scratchDir("lock") / fs::path(u8"Каса №1");
    {
        auto lock = platform::FolderLock::take(dir, "TavrikCash");
        try {
            platform::FolderLock::take(dir, "tavrikctl sync pull");
            ADD_FAILURE() << "a second holder took the folder";
        } catch (const platform::FolderBusy& e) {
            EXPECT_EQ(std::string(e.what()).rfind("касата вече работи (TavrikCash, процес ", 0), 0u)
                << e.what();
        }
    }
    auto again = platform::FolderLock::take(dir, "tavrikctl sync pull");
    EXPECT_EQ(readFile(dir / platform::kLockFileName).rfind("tavrikctl sync pull, процес ", 0), 0u);
}

// Sets the C run time's time zone from TZ for one test; an empty TZ means the Windows time zone.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        _putenv_s("TZ", tz);
        _tzset();
    }
    ~TimeZone() {
        _putenv_s("TZ", old_ ? old_->c_str() : "");
        _tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(LocalTime, FieldsFollowTheTimeZoneAndItsChange) {
    const std::time_t newYearsEve = 1735687800; // 2024-12-31 23:30:00 UTC
    const struct {
        const char* tz;
        int year, month, day, hour, minute, yday, wday;
    } cases[] = {
        {"UTC0", 124, 11, 31, 23, 30, 365, 2},
        {"EET-2", 125, 0, 1, 1, 30, 0, 3}, // the new year has begun in Sofia
        {"EST+5", 124, 11, 31, 18, 30, 365, 2},
        {"IST-5:30", 125, 0, 1, 5, 0, 0, 3},
    };
    // The zones one after another in one process: each change is seen at once.
    for (const auto& c : cases) {
        TimeZone zone(c.tz);
        const std::tm tm = platform::localTime(newYearsEve);
        EXPECT_EQ(tm.tm_year, c.year) << c.tz;
        EXPECT_EQ(tm.tm_mon, c.month) << c.tz;
        EXPECT_EQ(tm.tm_mday, c.day) << c.tz;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.tz;
        EXPECT_EQ(tm.tm_min, c.minute) << c.tz;
        EXPECT_EQ(tm.tm_sec, 0) << c.tz;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.tz;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.tz;
    }
}

TEST(LocalTime, WithoutTzIsTheWindowsTimeZone) {
    TimeZone windowsZone("");
    for (const std::time_t t : {std::time_t{1719835200}, std::time_t{1735687800}}) { // summer and winter
        // The same moment through the Windows API.
        const ULONGLONG ticks = (static_cast<ULONGLONG>(t) + 11644473600ULL) * 10000000ULL;
        FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        SYSTEMTIME utc{}, local{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &utc));
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
        const std::tm tm = platform::localTime(t);
        EXPECT_EQ(tm.tm_year + 1900, local.wYear);
        EXPECT_EQ(tm.tm_mon + 1, local.wMonth);
        EXPECT_EQ(tm.tm_mday, local.wDay);
        EXPECT_EQ(tm.tm_hour, local.wHour);
        EXPECT_EQ(tm.tm_min, local.wMinute);
    }
}

TEST(ScanCodes, AreTheSetOneCodesWindowsReports) {
    EXPECT_EQ(platform::scanCodeOffset(), 0u);
    EXPECT_EQ(platform::letterScanCode('A'), 0x1Eu);
    EXPECT_EQ(platform::letterScanCode('q'), 0x10u);
    EXPECT_EQ(platform::letterScanCode('M'), 0x32u);
    EXPECT_TRUE(platform::isLetterScanCode(0x2C));  // Z
    EXPECT_FALSE(platform::isLetterScanCode(0x1C)); // Enter
    // The pad's Enter is the main Enter with the extended-key flag, and only it is a pad key.
    EXPECT_EQ(platform::padEnterScanCode(), 0x11Cu);
    EXPECT_EQ(platform::padKeyOf(0x11C), platform::PadKey::enter);
    EXPECT_EQ(platform::padKeyOf(0x1C), std::nullopt);
    EXPECT_EQ(platform::padKeyOf(platform::padScanCode(platform::PadKey::d7)), platform::PadKey::d7);
}

TEST(ProgramVersion, IsReadFromTheVersionResource) {
    const std::string version = platform::programVersion();
    EXPECT_EQ(version, TAVRIK_VERSION_TEXT);
    EXPECT_EQ(platform::buildOfVersion(version), TAVRIK_BUILD);

    // The numeric versions carry the build as their fourth part.
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    std::vector<unsigned char> info(GetFileVersionInfoSizeW(path, &ignored));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), TAVRIK_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), TAVRIK_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), TAVRIK_VERSION_PATCH);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionLS), TAVRIK_BUILD);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);

    // The Bulgarian description survives the resource compiler.
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904e4\\FileDescription",
                               reinterpret_cast<void**>(&text), &size));
    EXPECT_EQ(std::wstring(text), L"Таврик каса");
}

} // namespace
} // namespace tavrik
