/*
 * Finds a newer build in a published manifest, downloads and verifies its installer and hands it
 * over to be applied. Network and disk work runs as tasks on worker_; results are posted back to
 * the loop, where update_, phase_, progress_ and lastError_ are changed and listeners told. check
 * fills update_, which install needs; install then moves phase_ through downloading, waiting if
 * isBusy says so, and installing, ending in idle or failed. While one of those busy phases lasts,
 * checks leave update_ alone. Posted tasks and timers test alive_ first, so they do nothing once
 * the service is gone.
 */
#include "update/update_service.h"

#include "base/text.h"
#include "platform/owner_only.h"
#include "platform/process.h"
#include "platform/program_version.h"
#include "update/digest.h"
#include "velm/json_limits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrik {

namespace {

using nlohmann::json;

bool isHex(const std::string& s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return s;
}

// A whole number of the manifest: a JSON integer (not 5.0) that fits, at least 1.
std::optional<std::int64_t> positive(const json& j) {
    // The parser stores non-negative integers as unsigned, so a value from 2^63 up is refused here
    // rather than wrapping to a negative number in the cast.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if (v >= 1) return v;
    }
    return std::nullopt;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands: "a%20b" becomes "a b", while "50%"
// and "%zz" stay unchanged.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

const char* modeOf(bool manual) {
    return manual ? "manual" : "automatic";
}

std::string rateText(std::int64_t bytesPerSecond) {
    if (bytesPerSecond % 1024 == 0) return std::to_string(bytesPerSecond / 1024) + " KiB/s";
    return std::to_string(bytesPerSecond) + " B/s";
}

// prefix must be given in lower case, because only s is lowered.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(std::string(s.substr(0, prefix.size()))) == prefix;
}

// Names Windows keeps for its devices, whatever extension follows: "con.exe" opens the console.
bool isDeviceName(const std::string& name) {
    // Everything from the first dot is cut, then the blanks before it: "CON .txt" becomes "con"
    // and "com1.tar.exe" becomes "com1".
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.'))
        base.pop_back();
    base = lower(base);
    for (const char* reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (base == reserved) return true;
    // After "com" or "lpt" exactly one digit must remain, a plain one or a superscript one to
    // three: "com1" is reserved, "common" leaves "mon" and is not.
    if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)) return false;
    const std::string_view digit = std::string_view(base).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
           digit == "\u00b2" || digit == "\u00b3";
}

// The phases in which check and install refuse to start; a new phase during which update_ must not
// change belongs here too.
bool busyPhase(UpdatePhase p) {
    return p == UpdatePhase::downloading || p == UpdatePhase::waiting || p == UpdatePhase::installing;
}

} // namespace

// ---- UpdateInfo

std::string UpdateInfo::fileName() const {
    // Query and fragment go first, so that a '/' inside them is not taken for the last one of the
    // path: an address ending in "/files/Setup%201.exe?v=2/3" gives "Setup 1.exe".
    std::string rest = url;
    if (auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.erase(cut);
    const auto scheme = rest.find("://");
    if (scheme == std::string::npos) return {};
    const auto path = rest.find('/', scheme + 3);
    if (path == std::string::npos) return {};
    // Decoding comes after the cut at the last '/', so an encoded "%2F" ends up inside the name,
    // where isSafeFileName refuses it.
    return percentDecode(rest.substr(rest.rfind('/') + 1));
}

std::string UpdateInfo::toString() const {
    return platform + " " + full() + " (" + url + ", " + std::to_string(size) + " B, md5 " + md5 + ")";
}

// ---- the service

struct UpdateService::Found {
    // What the worker learnt, carried to the loop in one piece. error goes with unreachable and
    // info with the kind of that name; notOnServer holds the reason why a newer build cannot be
    // offered yet, and is empty when it can.
    enum class Kind { unreachable, absent, unusable, info } kind = Kind::unusable;
    std::string error;
    std::optional<UpdateInfo> info;
    std::optional<std::string> notOnServer;
};

UpdateService::UpdateService(std::string manifestUrl, Loop& loop)
    : UpdateService(std::move(manifestUrl), loop, Options{}) {}

// Members are initialised in the order of their declaration, so options_ has to be declared before
// http_ and worker_, which read it here. http_ keeps the address of cancel_, and the destructor
// uses that to abandon a request.
UpdateService::UpdateService(std::string manifestUrl, Loop& loop, Options options)
    : manifestUrl_(std::move(manifestUrl))
    , loop_(loop)
    , options_(std::move(options))
    , http_(options_.second, &cancel_)
    , worker_(options_.priority) {}

UpdateService::~UpdateService() {
    *alive_ = false;
    cancel_ = true;
    firstTimer_.cancel();
    periodTimer_.cancel();
    idleTimer_.cancel();
    // The worker (declared last) joins here; the request in progress is abandoned at once.
}

int UpdateService::addListener(std::function<void()> listener) {
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void UpdateService::removeListener(int id) {
    listeners_.erase(id);
}

void UpdateService::_notify() {
    // A listener may add or remove listeners while it runs, so the loop walks a copy; the count
    // test skips one that an earlier listener removed in the same round.
    auto copy = listeners_;
    for (auto& [id, fn] : copy)
        if (listeners_.count(id)) fn();
}

// The task carries its own copy of alive_, so testing it does not go through the service. Worker
// code must change the service's state through here, not directly.
void UpdateService::_post(std::function<void()> task) {
    loop_.post([alive = alive_, task = std::move(task)] {
        if (*alive) task();
    });
}

// Called from the worker as well as from the loop, so a diagnostics function has to accept both.
void UpdateService::_say(const std::string& line) const {
    if (options_.diagnostics) {
        options_.diagnostics(line);
        return;
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void UpdateService::_setProgress(std::optional<double> p) {
    if (p == progress_) return;
    progress_ = p;
    _notify();
}

void UpdateService::_setPhase(UpdatePhase p) {
    if (p == phase_) return;
    phase_ = p;
    _notify();
}

// ---- installed build

std::int64_t UpdateService::buildOf(const std::string& productVersion) {
    // "1.4.2+317" gives 317. No '+' or an empty or non-digit tail gives 0, and so does a tail of
    // more than 18 digits: 18 always fit 64 bits, so stoll cannot overflow.
    const auto plus = productVersion.rfind('+');
    if (plus == std::string::npos) return 0;
    const std::string digits = trim(productVersion.substr(plus + 1));
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoll(digits);
}

// Reads the version once and keeps it. A failure is kept as 0 too, which makes any build of the
// manifest count as newer, since those are at least 1.
std::int64_t UpdateService::_installed() {
    if (installed_) return *installed_;
    try {
        const std::string version =
            options_.productVersion ? options_.productVersion() : platform::programVersion();
        installed_ = buildOf(version);
    } catch (const std::exception& e) {
        _say(std::string("[Update] Could not read the installed build: ") + e.what());
        installed_ = 0;
    }
    _notify();
    return *installed_;
}

// ---- timers

void UpdateService::start() {
    if (started_) return;
    started_ = true;
    const std::int64_t build = _installed();
    _say("[Update] Installed " + std::to_string(build) + ", platform " + kPlatform + ", checking " +
         manifestUrl_);
    firstTimer_ = loop_.postDelayed(kFirstCheck, [this, alive = alive_] {
        if (!*alive) return;
        firstTimer_ = TimerHandle();
        check(false);
        periodTimer_ = loop_.postDelayed(kPeriod, [this, alive] {
            if (*alive) _tick();
        });
    });
}

void UpdateService::_tick() {
    // Re-armed before the check, so the next round is scheduled whatever check does.
    periodTimer_ = loop_.postDelayed(kPeriod, [this, alive = alive_] {
        if (*alive) _tick();
    });
    check(false);
}

// ---- manifest

bool UpdateService::isSafeFileName(const std::string& name) {
    // Takes the decoded name, which _download joins to a folder: separators, "..", a drive colon
    // or control characters could make it point elsewhere or fail to open.
    if (name.empty() || name.size() > 200 || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f ||
            std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    // Windows drops trailing dots and blanks, so such a name is not the name it looks like.
    if (name.back() == '.' || name.back() == ' ') return false;
    if (isDeviceName(name)) return false;
    return platform::installerNameAllowed(name);
}

std::optional<UpdateInfo>
UpdateService::parseManifest(const std::string& body, const std::string& manifestUrl,
                             const std::function<void(const std::string&)>& report) {
    json doc;
    if (!json_limits::depthWithin(body)) {
        report("latest.json is not JSON — nested deeper than " + std::to_string(json_limits::kMaxDepth) +
               " levels");
        return std::nullopt;
    }
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        // A syntax error, and also a number too large for any number type (out of range).
        report(std::string("latest.json is not JSON — ") + e.what());
        return std::nullopt;
    }
    auto platforms = doc.is_object() ? doc.find("platforms") : doc.end();
    if (!doc.is_object() || platforms == doc.end() || !platforms->is_object()) {
        report("latest.json has no \"platforms\"");
        return std::nullopt;
    }
    auto windows = platforms->find(kPlatform);
    if (windows == platforms->end()) {
        report(std::string("latest.json has no \"") + kPlatform + "\" yet");
        return std::nullopt;
    }
    if (!windows->is_object()) {
        report(std::string("\"") + kPlatform + "\" in latest.json is not an object");
        return std::nullopt;
    }
    const json& w = *windows;
    // A missing key reads as a JSON null, so the type tests below treat missing and wrong-typed
    // values alike. The null is static because a reference to it is returned.
    auto get = [&](const char* key) -> const json& {
        static const json none;
        auto it = w.find(key);
        return it == w.end() ? none : *it;
    };

    UpdateInfo info;
    // Gathers the names of the unusable fields, so that one report lists them together, such as
    // "lacks size, md5".
    std::vector<std::string> lacking;
    if (auto build = positive(get("build")))
        info.build = *build;
    else
        lacking.emplace_back("build");
    const json& url = get("url");
    // A relative address is resolved against the manifest's own; resolve returns "" for what it
    // cannot use, and the empty url is then listed as lacking.
    if (url.is_string() && !trim(url.get<std::string>()).empty())
        info.url = UpdateHttp::resolve(manifestUrl, trim(url.get<std::string>()));
    if (info.url.empty()) lacking.emplace_back("url");
    if (auto size = positive(get("size")))
        info.size = *size;
    else
        lacking.emplace_back("size");
    const json& md5 = get("md5");
    if (md5.is_string() && isHex(md5.get<std::string>(), 32))
        info.md5 = lower(md5.get<std::string>());
    else
        lacking.emplace_back("md5");
    // A stronger digest, verified as well when the manifest carries one.
    if (const json& sha = get("sha256"); !sha.is_null()) {
        // A digest that is present but malformed counts as lacking instead of being passed over,
        // even over plain http.
        if (sha.is_string() && isHex(sha.get<std::string>(), 64))
            info.sha256 = lower(sha.get<std::string>());
        else
            lacking.emplace_back("sha256");
    }
    // Over https the manifest vouches for the installer: it must come over https too and be checked by
    // a digest no one can forge (MD5 alone can be matched by a made-up file).
    const bool secure = startsWithNoCase(manifestUrl, "https://");
    if (secure && !info.sha256 && std::find(lacking.begin(), lacking.end(), "sha256") == lacking.end())
        lacking.emplace_back("sha256");
    if (!lacking.empty()) {
        std::string names;
        for (const auto& n : lacking)
            names += (names.empty() ? "" : ", ") + n;
        report(std::string("\"") + kPlatform + "\" in latest.json lacks " + names);
        return std::nullopt;
    }
    const json& version = get("version");
    if (version.is_string() && !version.get<std::string>().empty()) info.version = version.get<std::string>();
    // Tested on the resolved address: a relative one takes the scheme of the manifest and passes,
    // an absolute http one does not.
    if (secure && !startsWithNoCase(info.url, "https://")) {
        report(std::string("\"") + kPlatform +
               "\" in latest.json names an installer over plain http, but latest.json came over https: " +
               info.url);
        return std::nullopt;
    }
    if (!isSafeFileName(info.fileName())) {
        report(std::string("\"") + kPlatform +
               "\" in latest.json names no usable installer file: " + info.url);
        return std::nullopt;
    }
    return info;
}

std::optional<std::string> UpdateService::_get(const std::string& address) const {
    UpdateHttp::Limits limits; // 15 s to connect, 20 s to open, 20 s to the response, 20 s for the body
    limits.maxBody = kMaxManifestBytes;
    auto got = http_.get(address, limits);
    if (got.status == 404) return std::nullopt;
    if (got.status != 200) throw HttpError("HTTP " + std::to_string(got.status));
    return std::move(got.body);
}

// nullopt means the file is there in the announced size. A response without a length comes as -1,
// which never equals a size of at least 1, so such a file is not offered.
std::optional<std::string> UpdateService::_whyNotOnServer(const UpdateInfo& info) const {
    UpdateHttp::Head head;
    try {
        head = http_.head(info.url, UpdateHttp::Limits{});
    } catch (const std::exception& e) {
        return std::string("the file cannot be reached (") + e.what() + ")";
    }
    if (head.status != 200) return "the file returns " + std::to_string(head.status);
    if (head.length == info.size) return std::nullopt;
    return "the file is " + std::to_string(head.length) + " B, latest.json says " + std::to_string(info.size);
}

// The future settles with success in each branch; failures are values of UpdateCheck. During an
// installation no request is made and the answer comes from update_.
Future<UpdateCheck> UpdateService::check(bool manual) {
    Future<UpdateCheck> future;
    if (busyPhase(phase_)) {
        future.settle(Result<UpdateCheck>::success(update_ ? UpdateCheck::available : UpdateCheck::upToDate));
        return future;
    }
    // Read on the caller's side and passed by value, since _installed changes installed_ and
    // notifies listeners, which the worker must not do.
    const std::int64_t installed = _installed();
    const std::string mode = modeOf(manual);
    worker_.push([this, installed, mode, future]() mutable {
        Found found;
        try {
            auto body = _get(manifestUrl_);
            if (!body) {
                found.kind = Found::Kind::absent;
            } else {
                found.info = parseManifest(*body, manifestUrl_, [&](const std::string& reason) {
                    _say("[Update] " + mode + " check: " + reason);
                });
                found.kind = found.info ? Found::Kind::info : Found::Kind::unusable;
                if (found.info && found.info->build > installed)
                    found.notOnServer = _whyNotOnServer(*found.info);
            }
        } catch (const HttpTooLarge&) {
            // Refused while it was received: no more of it was held than the limit.
            _say("[Update] " + mode + " check: latest.json is larger than " +
                 std::to_string(kMaxManifestBytes / 1024) + " KiB — not read");
            // HttpTooLarge is an HttpError, so its handler has to stand before the general one.
            // The server did answer, hence unusable and not unreachable.
            found.kind = Found::Kind::unusable;
        } catch (const std::exception& e) {
            found.kind = Found::Kind::unreachable;
            found.error = e.what();
        }
        // The future moves on with the answer: the worker keeps no share of it.
        _post([this, found = std::move(found), installed, mode, future = std::move(future)] {
            const std::string prefix = "[Update] " + mode + " check: ";
            auto answer = [&](UpdateCheck c) { future.settle(Result<UpdateCheck>::success(c)); };
            // An installation began meanwhile: the state it works on stays as it is.
            if (busyPhase(phase_)) return answer(update_ ? UpdateCheck::available : UpdateCheck::upToDate);
            switch (found.kind) {
            case Found::Kind::unreachable:
                _say(prefix + manifestUrl_ + " unreachable — " + found.error);
                return answer(UpdateCheck::unreachable);
            case Found::Kind::absent:
                _say(prefix + manifestUrl_ + " is 404 — nothing published");
                // An offer made by an earlier check is withdrawn once the manifest is gone. An
                // unreachable server, above, leaves it standing.
                update_.reset();
                _notify();
                return answer(UpdateCheck::upToDate);
            case Found::Kind::unusable:
                update_.reset();
                _notify();
                return answer(UpdateCheck::upToDate);
            case Found::Kind::info:
                break;
            }
            const UpdateInfo& info = *found.info;
            if (info.build > installed) {
                if (!found.notOnServer) {
                    // The same build found again is not logged again and does not clear a failed
                    // phase; a different build number returns failed to idle.
                    const bool fresh = !update_ || update_->build != info.build;
                    if (fresh)
                        _say(prefix + "new version " + info.full() + " (installed " +
                             std::to_string(installed) + ") — " + info.toString());
                    if (phase_ == UpdatePhase::failed && fresh) phase_ = UpdatePhase::idle;
                    update_ = info;
                    _notify();
                    return answer(UpdateCheck::available);
                }
                _say(prefix + "build " + std::to_string(info.build) + " in latest.json, but " +
                     *found.notOnServer + " — no button");
                update_.reset();
                _notify();
                return answer(UpdateCheck::notReady);
            }
            _say(prefix + "up to date (installed " + std::to_string(installed) + ", latest.json " +
                 std::to_string(info.build) + ")");
            update_.reset();
            _notify();
            return answer(UpdateCheck::upToDate);
        });
    });
    return future;
}

// ---- download

std::int64_t UpdateService::minRateFrom(const std::optional<std::string>& setting) {
    // The setting is in KiB per second: "64" gives 65536 B/s. Text that is no whole number, or one
    // outside 1 to 1048576, gives kMinRate.
    const auto kib = setting ? parseWholeNumber(trim(*setting)) : std::nullopt;
    // Past a gigabyte per second the bound is the grace alone anyway.
    if (!kib || *kib < 1 || *kib > 1024 * 1024) return kMinRate;
    return *kib * 1024;
}

std::int64_t UpdateService::downloadBound(std::int64_t size, std::int64_t minRate) {
    if (minRate < 1) minRate = kMinRate;
    // Rounded up: 2500 B at 1024 B/s is 2 + 1 = 3 seconds on top of kDownloadGrace. The sum is cut
    // to kMaxDownloadSeconds, so a huge size cannot ask for an endless transfer.
    const std::int64_t atRate = size / minRate + (size % minRate != 0 ? 1 : 0);
    return std::min(kMaxDownloadSeconds, kDownloadGrace + std::max<std::int64_t>(0, atRate));
}

std::int64_t UpdateService::_minRate() const {
    if (!options_.minRate) return kMinRate;
    try {
        const std::int64_t rate = options_.minRate();
        return rate >= 1 ? rate : kMinRate;
    } catch (const std::exception&) {
        return kMinRate; // the store cannot be read: the default holds
    }
}

// Runs on the worker. info must keep the rules of parseManifest: size is a divisor here and the
// file name becomes part of a path. The path is returned only for a file whose size and digests
// match; a failure inside the try removes the partial file, as far as that succeeds, and throws.
std::filesystem::path UpdateService::_download(const UpdateInfo& info, const std::filesystem::path& folder,
                                               const std::function<void(int)>& percent, std::int64_t minRate,
                                               const std::atomic<bool>* stop) const {
    std::filesystem::create_directories(folder);
    // The installer is the user's own until it runs: nobody else may read or swap it.
    platform::ownerOnlyFolder(folder);
    const std::filesystem::path target = folder / (info.fileName() + ".part");
    const std::int64_t bound = downloadBound(info.size, minRate);
    try {
        platform::ownerOnly(target);
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        if (!file) throw UpdateException("cannot write " + target.string());
        Digest md5(Digest::Kind::md5);
        std::optional<Digest> sha;
        if (info.sha256) sha.emplace(Digest::Kind::sha256);
        std::int64_t received = 0;
        int last = 0;
        UpdateHttp::Limits limits;
        limits.open = 30;
        limits.response = 30;
        limits.gap = 60;
        limits.body = bound;
        long status = 0;
        try {
            status = http_.stream(
                info.url, limits,
                [&](const char* data, std::size_t n) {
                    // Throwing here ends the transfer: stream carries the exception past libcurl
                    // unchanged, so an UpdateException keeps its own message.
                    file.write(data, static_cast<std::streamsize>(n));
                    if (!file) throw UpdateException("cannot write " + target.string());
                    md5.add(data, n);
                    if (sha) sha->add(data, n);
                    received += static_cast<std::int64_t>(n);
                    // More than announced is never kept on the disk.
                    if (received > info.size)
                        throw UpdateException("downloaded " + std::to_string(received) +
                                              " B, latest.json says " + std::to_string(info.size));
                    // Whole percents, rounded down: of 250 B, 2 B are 0 and 3 B are 1. A value is
                    // told once, so percent runs at most 100 times however many chunks arrive.
                    const int p =
                        static_cast<int>(std::clamp<std::int64_t>(received * 100 / info.size, 0, 100));
                    if (p != last) {
                        last = p;
                        percent(p);
                    }
                },
                stop);
        } catch (const HttpOverTime&) {
            throw UpdateException("download failed: slower than " + rateText(minRate) + " on average — " +
                                  std::to_string(received) + " of " + std::to_string(info.size) + " B in " +
                                  std::to_string(bound) + " s");
        } catch (const HttpError&) {
            if (stop && stop->load()) throw UpdateException("download cancelled");
            throw;
        }
        if (status != 200) throw UpdateException("download returned HTTP " + std::to_string(status));
        // Closing writes out what is still buffered, so a full disk may show up only here; hence
        // the second test of the stream.
        file.close();
        if (!file) throw UpdateException("cannot write " + target.string());
        if (received != info.size)
            throw UpdateException("downloaded " + std::to_string(received) + " B, latest.json says " +
                                  std::to_string(info.size));
        const std::string digest = md5.hex();
        if (digest != info.md5) throw UpdateException("md5 " + digest + " does not match " + info.md5);
        if (sha) {
            const std::string d = sha->hex();
            if (d != *info.sha256) throw UpdateException("sha256 " + d + " does not match " + *info.sha256);
        }
    } catch (...) {
        // By now the stream has gone out of scope and is closed; Windows would normally not delete
        // a file that is still open.
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        // Rethrown to sort it by type: an UpdateException goes on unchanged, any other standard
        // exception is wrapped as "download failed: " and its text.
        try {
            throw;
        } catch (const UpdateException&) {
            throw;
        } catch (const std::exception& e) {
            throw UpdateException(std::string("download failed: ") + e.what());
        }
    }
    _say("[Update] Downloaded " + info.full() + " → " + target.string() + ", md5 OK");
    return target;
}

Future<std::filesystem::path> UpdateService::download(const UpdateInfo& info,
                                                      const std::filesystem::path& folder) {
    Future<std::filesystem::path> future;
    _setProgress(0.0);
    // The rate is read by the caller before the task is queued, not on the worker. No stop flag is
    // passed and phase_ is not changed, so cancelDownload does not act on this download.
    worker_.push([this, info, folder, future, rate = _minRate()]() mutable {
        auto result = Result<std::filesystem::path>::from([&] {
            return _download(
                info, folder, [this](int p) { _post([this, p] { _setProgress(p / 100.0); }); }, rate);
        });
        _post(std::move(future).settler(std::move(result)));
    });
    return future;
}

// ---- waiting and installing

Future<Nothing> UpdateService::waitUntilIdle() {
    Future<Nothing> done;
    if (!isBusy || !isBusy()) {
        done.settle(Result<Nothing>::success({}));
        return done;
    }
    _say("[Update] Waiting for the current work to finish");
    _poll(done);
    return done;
}

void UpdateService::_poll(const Future<Nothing>& done) {
    // Asks again after each kIdlePoll until isBusy says no, and settles done at that moment, on
    // the loop. The handle stays in idleTimer_ so that the destructor can cancel it.
    idleTimer_ = loop_.postDelayed(kIdlePoll, [this, alive = alive_, done] {
        if (!*alive) return;
        if (isBusy && isBusy()) return _poll(done);
        _say("[Update] Idle — installing");
        done.settle(Result<Nothing>::success({}));
    });
}

// Settles done with success: the failure is told by phase_ and lastError_, so callers must look
// there. The fields are set together before the one _notify.
void UpdateService::_failInstall(const std::string& text, const Future<Nothing>& done) {
    lastError_ = text;
    _say("[Update] Install " + (update_ ? update_->full() : std::string("?")) + " failed: " + text);
    progress_.reset();
    phase_ = UpdatePhase::failed;
    _notify();
    done.settle(Result<Nothing>::success({}));
}

// Just raises the flag and returns; true means the request was accepted, not that the transfer has
// ended. The worker notices it in the progress callback, and the task posted by install then sets
// the phase back to idle.
bool UpdateService::cancelDownload() {
    if (phase_ != UpdatePhase::downloading) return false;
    _say("[Update] Cancelling the download");
    stopDownload_ = true;
    return true;
}

// installer is kept by address until done settles, so it must live that long. Its downloadDir is
// called on the worker, its apply on the loop.
Future<Nothing> UpdateService::install(UpdateInstaller& installer) {
    Future<Nothing> done;
    if (!update_ || busyPhase(phase_)) {
        done.settle(Result<Nothing>::success({}));
        return done;
    }
    const UpdateInfo info = *update_;
    lastError_.reset();
    // Set before the task is queued, so that a check already under way finds a busy phase and
    // leaves update_ as it is.
    phase_ = UpdatePhase::downloading;
    progress_ = 0.0;
    _notify();
    _say("[Update] Install " + info.full() + " requested");
    UpdateInstaller* target = &installer;
    stopDownload_ = false;
    worker_.push([this, info, target, done, rate = _minRate()] {
        auto file = Result<std::filesystem::path>::from([&] {
            const auto folder = target->downloadDir();
            return _download(
                info, folder, [this](int p) { _post([this, p] { _setProgress(p / 100.0); }); }, rate,
                &stopDownload_);
        });
        _post([this, info, target, done, file] {
            // Told together with the phase that follows, so the button never shows a bare 0 % in between.
            progress_.reset();
            if (!file.ok() && stopDownload_) {
                // Stopped on request: nothing failed, the update stays offered.
                _say("[Update] Install " + info.full() + " cancelled during the download");
                phase_ = UpdatePhase::idle;
                _notify();
                done.settle(Result<Nothing>::success({}));
                return;
            }
            if (!file.ok()) return _failInstall(file.errorText(), done);
            auto apply = [this, info, target, done, path = file.value()] {
                _setPhase(UpdatePhase::installing);
                try {
                    target->apply(info, path);
                } catch (const std::exception& e) {
                    return _failInstall(e.what(), done);
                }
                _setPhase(UpdatePhase::idle);
                done.settle(Result<Nothing>::success({}));
            };
            if (isBusy && isBusy()) {
                // Leaving downloading makes cancelDownload return false from here on: the file is
                // complete, and the wait cannot be ended through it.
                _setPhase(UpdatePhase::waiting);
                waitUntilIdle().then([apply](const Result<Nothing>&) { apply(); });
            } else {
                apply();
            }
        });
    });
    return done;
}

} // namespace tavrik
