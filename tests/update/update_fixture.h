#pragma once
// A till's update service against a local update server, on a manual loop whose network second is
// 10 ms long: the 20, 30 and 60 second limits run out in a fraction of a second.

#include "base/loop.h"
#include "base/result.h"
#include "temp_dir.h"
#include "update/update_service.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrik::test {

class UpdateFixture : public ::testing::Test {
protected:
    static constexpr const char* kManifest = "/tavrik/latest.json";
    static constexpr const char* kFile = "/tavrik/TavrikCash-setup-7.exe";

    UpdateFixture() {
        // Bytes that are not all alike, so a wrong offset or a lost chunk changes the digest.
        installer_.resize(300 * 1024 + 17);
        for (std::size_t i = 0; i < installer_.size(); ++i)
            installer_[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
        server_.put(kFile, installer_);
    }

    // minRate: the slowest average download rate in bytes per (scaled) second; 0: the service's own.
    std::unique_ptr<UpdateService> makeService(const std::string& version = "1.0.0+5",
                                               std::int64_t minRate = 0) {
        UpdateService::Options o;
        o.second = std::chrono::milliseconds(10);
        o.productVersion = [version] { return version; };
        if (minRate > 0) o.minRate = [minRate] { return minRate; };
        o.diagnostics = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        };
        return std::make_unique<UpdateService>(server_.url(kManifest), loop_, o);
    }

    // The "windows" entry of a manifest that announces the installer as it is served.
    nlohmann::json windows(std::int64_t build, const std::string& content) const {
        return {{"version", "1.2.0"},
                {"build", build},
                {"url", "TavrikCash-setup-7.exe"},
                {"size", content.size()},
                {"md5", updatesim::md5Hex(content)}};
    }
    void publish(const nlohmann::json& w) {
        server_.put(kManifest, nlohmann::json{{"platforms", {{"windows", w}}}}.dump());
    }

    template <typename T> Result<T> wait(const Future<T>& f) {
        auto r = waitFor(loop_, f, std::chrono::seconds(20));
        if (!r) throw std::runtime_error("the future did not settle");
        return *r;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool said(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    std::string allLines() {
        std::string out;
        for (const auto& l : lines())
            out += l + "\n";
        return out;
    }
    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename());
        return out;
    }

    updatesim::UpdateServer server_;
    ManualLoop loop_;
    TempDir tmp_;
    std::string installer_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

} // namespace tavrik::test
