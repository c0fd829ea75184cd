#include "update/inno_installer.h"
#include "update_fixture.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace tavrik::test {
namespace {

using nlohmann::json;

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UpdateInstallTest : public UpdateFixture {
protected:
    UpdateInstallTest() {
        std::filesystem::create_directories(program());
        std::ofstream(program() / "unins000.exe") << "uninstaller";
        // The installer records its arguments, one a line, and nothing else.
        record_ = tmp_.path() / "arguments.txt";
        script_ = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record_.string() +
                  ".tmp'\nmv '" + record_.string() + ".tmp' '" + record_.string() + "'\n";
        server_.put(kFile, script_);
    }
    std::filesystem::path program() const { return tmp_.path() / "program"; }
    std::filesystem::path cache() const { return tmp_.path() / "cache"; }

    std::unique_ptr<WindowsInnoInstaller> installer() {
        WindowsInnoInstaller::Options o;
        o.programFolder = program();
        o.downloadBase = cache();
        o.diagnostics = [this](const std::string& l) {
            std::lock_guard lock(mu_);
            lines_.push_back(l);
        };
        return WindowsInnoInstaller::fromEnvironment([this] { ++closed_; }, o);
    }

    std::filesystem::path record_;
    std::string script_;
    int closed_ = 0;
};

TEST_F(UpdateInstallTest, NoUninstallerNoInstaller) {
    std::filesystem::remove(program() / "unins000.exe");
    EXPECT_FALSE(installer());
    EXPECT_TRUE(said("[Update] " + program().string() + " was not installed by the setup — no self-update"))
        << allLines();
}

TEST_F(UpdateInstallTest, DownloadFolderIsEmptiedOfLeftovers) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    const auto folder = cache() / "TavrikCash-update";
    std::filesystem::create_directories(folder / "old" / "deeper");
    std::ofstream(folder / "old" / "deeper" / "x.bin") << "x";
    std::ofstream(folder / "TavrikCash-setup-6.exe.part") << "half";
    EXPECT_EQ(inst->downloadDir(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(UpdateInstallTest, WaitsForTheReceiptThenHandsOverWithTheFourArguments) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    std::filesystem::create_directories(cache() / "TavrikCash-update");
    std::ofstream(cache() / "TavrikCash-update" / "leftover.exe") << "old";
    publish(windows(7, script_));
    auto service = makeService();
    bool receiptOpen = true;
    service->isBusy = [&] { return receiptOpen; };
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);

    auto done = service->install(*inst);
    EXPECT_EQ(service->phase(), UpdatePhase::downloading);
    // A second press while one runs does nothing; a check answers from the state.
    service->install(*inst);
    EXPECT_EQ(wait(service->check()).value(), UpdateCheck::available);

    ASSERT_TRUE(loop_.runUntil([&] { return service->phase() == UpdatePhase::waiting; }));
    EXPECT_FALSE(service->progress());
    for (int i = 0; i < 5; ++i)
        loop_.advance(std::chrono::seconds(2));
    EXPECT_EQ(service->phase(), UpdatePhase::waiting);
    EXPECT_EQ(closed_, 0);
    EXPECT_FALSE(std::filesystem::exists(record_));

    receiptOpen = false;
    loop_.advance(std::chrono::seconds(2));
    EXPECT_EQ(closed_, 1);
    ASSERT_TRUE(done.ready());

    const auto installed = cache() / "TavrikCash-update" / "TavrikCash-setup-7.exe";
    EXPECT_EQ(filesIn(installed.parent_path()), std::vector<std::filesystem::path>{"TavrikCash-setup-7.exe"});
    EXPECT_TRUE(
        said("[Update] Running " + installed.string() + " /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-"));
    EXPECT_TRUE(said("[Update] Waiting for the current work to finish"));
    EXPECT_TRUE(said("[Update] Idle — installing"));
    // The installer runs on its own; the till does not wait for it to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(record_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readAll(record_), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n");
}

TEST_F(UpdateInstallTest, FailureIsKeptAndANewBuildClearsIt) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    publish(windows(7, script_));
    auto service = makeService();
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    server_.behave(kFile, {.delta = -1});
    auto done = service->install(*inst);
    wait(done);
    EXPECT_EQ(service->phase(), UpdatePhase::failed);
    EXPECT_EQ(service->lastError(), "downloaded " + std::to_string(script_.size() - 1) +
                                        " B, latest.json says " + std::to_string(script_.size()));
    EXPECT_FALSE(service->progress());
    EXPECT_EQ(closed_, 0);
    EXPECT_TRUE(filesIn(cache() / "TavrikCash-update").empty());

    // The same build again leaves the failure shown; a different one clears it.
    EXPECT_EQ(wait(service->check()).value(), UpdateCheck::available);
    EXPECT_EQ(service->phase(), UpdatePhase::failed);
    publish(windows(8, script_));
    EXPECT_EQ(wait(service->check()).value(), UpdateCheck::available);
    EXPECT_EQ(service->phase(), UpdatePhase::idle);

    // A failing start of the installer keeps the till open.
    server_.clearBehaviours();
    WindowsInnoInstaller::Options o;
    o.programFolder = program();
    o.downloadBase = cache();
    o.diagnostics = [](const std::string&) {};
    o.start = [](const std::filesystem::path&, const std::vector<std::string>&) {
        throw std::runtime_error("cannot start it");
    };
    auto failing = WindowsInnoInstaller::fromEnvironment([this] { ++closed_; }, o);
    wait(service->install(*failing));
    EXPECT_EQ(service->phase(), UpdatePhase::failed);
    EXPECT_EQ(service->lastError(), "cannot start it");
    EXPECT_EQ(closed_, 0);
}

// A server that sends one byte every 10 s (100 ms here) never stalls, but the download is held to its
// bound all the same: 60 s plus its size at the slowest rate (8 KiB here: 1 s at 16 KiB/s). It ends in
// the failed phase soon after the bound, the button is offered again and nothing is left on the disk.
TEST_F(UpdateInstallTest, ATrickleEndsInTheFailedPhaseWithinItsBound) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    const std::string setup(8 * 1024, 's');
    server_.put(kFile, setup);
    publish(windows(7, setup));
    constexpr std::int64_t rate = 16 * 1024;
    auto service = makeService("1.0.0+5", rate);
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    server_.behave(kFile, {.chunkDelayMs = 100, .chunkSize = 1});
    const std::int64_t bound = UpdateService::downloadBound(static_cast<std::int64_t>(setup.size()), rate);
    ASSERT_EQ(bound, 61);
    const auto started = std::chrono::steady_clock::now();
    wait(service->install(*inst));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(service->phase(), UpdatePhase::failed);
    EXPECT_EQ(
        service->lastError().value_or("").rfind("download failed: slower than 16 KiB/s on average — ", 0), 0u)
        << service->lastError().value_or("");
    EXPECT_GE(took, std::chrono::milliseconds(bound * 10));
    EXPECT_LT(took, std::chrono::milliseconds(bound * 10 + 2000));
    EXPECT_TRUE(filesIn(cache() / "TavrikCash-update").empty());
    EXPECT_EQ(closed_, 0);
}

// The button's press during a download stops it: the partial file goes, the phase is idle again (no
// failure to show) and the build stays offered.
TEST_F(UpdateInstallTest, ADownloadCanBeCancelled) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    publish(windows(7, script_));
    auto service = makeService();
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    EXPECT_FALSE(service->cancelDownload()) << "nothing to cancel";
    server_.behave(kFile, {.chunkDelayMs = 100, .chunkSize = 1});
    auto done = service->install(*inst);
    ASSERT_EQ(service->phase(), UpdatePhase::downloading);
    // Some bytes are in.
    ASSERT_TRUE(loop_.runUntil([&] { return service->progress().value_or(0) > 0; }));
    EXPECT_TRUE(service->cancelDownload());
    wait(done);
    EXPECT_EQ(service->phase(), UpdatePhase::idle);
    EXPECT_FALSE(service->lastError());
    EXPECT_FALSE(service->progress());
    ASSERT_TRUE(service->update());
    EXPECT_TRUE(filesIn(cache() / "TavrikCash-update").empty());
    EXPECT_EQ(closed_, 0);
    EXPECT_TRUE(said("[Update] Install 1.2.0+7 cancelled during the download")) << allLines();
}

#ifndef _WIN32
// The downloaded installer and its folder are the user's own: nobody else may read or swap the program
// the till is about to run.
TEST_F(UpdateInstallTest, TheDownloadIsOwnerOnly) {
    auto inst = installer();
    ASSERT_TRUE(inst);
    publish(windows(7, script_));
    auto service = makeService();
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    const auto folder = inst->downloadDir();
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    auto file = wait(service->download(*service->update(), folder));
    ASSERT_TRUE(file.ok()) << file.errorText();
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(file.value()).permissions() & perms::all,
              perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, perms::owner_all);
}
#endif

} // namespace
} // namespace tavrik::test
