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

} // namespace
} // namespace tavrik::test
