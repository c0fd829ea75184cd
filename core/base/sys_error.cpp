/*
 * Turns system failures into Bulgarian text for the cashier along two paths. A plain message is
 * searched for a known English phrase, which gives both the failure and the place where the
 * message's own words end; an error with a code is classified by the code first and by its text
 * only when the code says nothing. Both paths then pick a sentence by failure and subject, put the
 * caller's words before it and pass the original to the recorder. The recorder is the only
 * changing state and sits behind a mutex; the rest works on its arguments and constant tables.
 */
#include "base/sys_error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

namespace tavrik {

namespace {

// The text is searched for in a lowered copy of the message, so an entry with a capital English
// letter would never match.
struct Phrase {
    const char* text; // lower case
    SystemFailure failure;
};

// The English texts of the operating systems (POSIX strerror, Windows FormatMessage), libserialport,
// SQLite and libcurl for the failures the cashier can act on.
constexpr std::array<Phrase, 34> kPhrases{{
    {"connection refused", SystemFailure::refused},
    {"actively refused", SystemFailure::refused},
    {"couldn't connect to server", SystemFailure::refused},
    {"could not connect to server", SystemFailure::refused},
    {"timed out", SystemFailure::timedOut},
    {"timeout was reached", SystemFailure::timedOut},
    {"did not properly respond", SystemFailure::timedOut},
    {"could not resolve host", SystemFailure::hostUnknown},
    {"couldn't resolve host", SystemFailure::hostUnknown},
    {"name or service not known", SystemFailure::hostUnknown},
    {"temporary failure in name resolution", SystemFailure::hostUnknown},
    {"no such host is known", SystemFailure::hostUnknown},
    {"no address associated with hostname", SystemFailure::hostUnknown},
    {"nodename nor servname", SystemFailure::hostUnknown},
    {"network is unreachable", SystemFailure::unreachable},
    {"no route to host", SystemFailure::unreachable},
    {"host is unreachable", SystemFailure::unreachable},
    {"connection reset", SystemFailure::connectionLost},
    {"broken pipe", SystemFailure::connectionLost},
    {"connection was aborted", SystemFailure::connectionLost},
    {"software caused connection abort", SystemFailure::connectionLost},
    {"no space left on device", SystemFailure::diskFull},
    {"database or disk is full", SystemFailure::diskFull},
    {"not enough space on the disk", SystemFailure::diskFull},
    {"read-only file system", SystemFailure::readOnly},
    {"readonly database", SystemFailure::readOnly},
    {"permission denied", SystemFailure::denied},
    {"access is denied", SystemFailure::denied},
    {"operation not permitted", SystemFailure::denied},
    {"no such file or directory", SystemFailure::missing},
    {"cannot find the file specified", SystemFailure::missing},
    {"no such device", SystemFailure::missing},
    {"device or resource busy", SystemFailure::busy},
    {"being used by another process", SystemFailure::busy},
}};

// Works byte by byte and keeps the length, so a position found in the lowered copy is valid in the
// original too; inBulgarian cuts the original message at such a position. The lambda takes
// unsigned char because std::tolower is undefined for negative values, which UTF-8 bytes become
// where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The first known phrase in text: its position and failure.
std::optional<std::pair<std::size_t, SystemFailure>> firstPhrase(std::string_view text) {
    const std::string low = lower(text);
    std::optional<std::pair<std::size_t, SystemFailure>> best;
    // The whole table is searched, since the winner is the phrase that stands earliest in the
    // text, not the one listed first. In "Permission denied, connection refused" the denial at 0
    // beats the refusal at 19, although refusals come first in the table. At equal positions the
    // earlier entry stays.
    for (const Phrase& p : kPhrases) {
        const auto at = low.find(p.text);
        if (at != std::string::npos && (!best || at < best->first)) best = std::pair{at, p.failure};
    }
    return best;
}

// The search is case-sensitive on the original bytes, hence both spellings of a word or a stem
// without its first letter. The device is tested before the server, so a message that names both
// counts as the device's; one that names neither falls to files.
FailureSubject subjectOf(std::string_view message) {
    const auto has = [&](const char* word) { return message.find(word) != std::string_view::npos; };
    if (has("апарат") || has("Апарат") || has("порт") || has("Порт")) return FailureSubject::device;
    if (has("VELM") || has("сървър") || has("Сървър") || has("Синхрониз") || has("синхрониз") ||
        has("бновяван"))
        return FailureSubject::server;
    return FailureSubject::files;
}

std::string capitalised(std::string text) {
    // The texts begin with a lower-case Cyrillic letter (two bytes, D0 B0..D0 BF or D1 80..D1 8F).
    if (text.size() < 2) return text;
    // Read as unsigned because a signed char would hold these bytes as negative numbers and the
    // comparisons with 0xD0 and 0xD1 would never be true.
    auto& a = reinterpret_cast<unsigned char&>(text[0]);
    auto& b = reinterpret_cast<unsigned char&>(text[1]);
    // The capitals of both ranges lie under the lead byte D0. In the first range only the second
    // byte drops by 0x20: "д" D0 B4 becomes "Д" D0 94. In the second the lead byte changes as
    // well: "с" D1 81 becomes "С" D0 A1. Text that starts with anything else is left as it is.
    if (a == 0xD0 && b >= 0xB0 && b <= 0xBF) {
        b = static_cast<unsigned char>(b - 0x20);
    } else if (a == 0xD1 && b >= 0x80 && b <= 0x8F) {
        a = 0xD0;
        b = static_cast<unsigned char>(b + 0x20);
    }
    return text;
}

// Guards both recorder and recorderId, which must change together for an id to identify the
// recorder set with it.
std::mutex recorderMutex;
std::function<void(const std::string&)> recorder;
int recorderId = 0;

void record(const std::string& original) {
    // The recorder is copied under the lock and called after it is released, so a recorder that
    // itself sets or clears the recorder does not deadlock, and a slow one does not hold up other
    // threads.
    std::function<void(const std::string&)> r;
    {
        std::lock_guard lock(recorderMutex);
        r = recorder;
    }
    if (!r) return;
    try {
        r("Системна грешка: " + original);
    } catch (...) {
        // The cashier's message does not depend on the log.
    }
}

// Trailing separators are stripped so that a prefix given with or without its own colon ends in
// exactly one ": ". A prefix with nothing else in it counts as empty; the sentence then opens the
// message and needs its capital.
std::string joined(std::string_view prefix, const std::string& bulgarian) {
    std::string p(prefix);
    while (!p.empty() && (p.back() == ' ' || p.back() == ':' || p.back() == '-'))
        p.pop_back();
    return p.empty() ? capitalised(bulgarian) : p + ": " + bulgarian;
}

} // namespace

std::optional<SystemFailure> systemFailureOf(const std::error_code& code) {
    if (!code) return std::nullopt;
    // The category is recognised by its name; whatever non-zero code it carries is reported as an
    // unknown host.
    if (std::strcmp(code.category().name(), "getaddrinfo") == 0) return SystemFailure::hostUnknown;
    // Winsock's codes, which no errno shares.
    if (code.category() == std::system_category()) {
        switch (code.value()) {
        case 10061:
            return SystemFailure::refused;
        case 10060:
            return SystemFailure::timedOut;
        case 11001:
        case 11002:
        case 11004:
            return SystemFailure::hostUnknown;
        case 10051:
        case 10065:
            return SystemFailure::unreachable;
        case 10053:
        case 10054:
        case 10058:
            return SystemFailure::connectionLost;
        default:
            break;
        }
    }
    // Translates a platform's own code to the portable errno set, so one switch serves every
    // system. A code without a translation keeps a category other than generic, and its number
    // must not be read as an errc; hence the check before the cast.
    const std::error_condition c = code.default_error_condition();
    if (c.category() != std::generic_category()) return std::nullopt;
    switch (static_cast<std::errc>(c.value())) {
    case std::errc::connection_refused:
        return SystemFailure::refused;
    case std::errc::timed_out:
        return SystemFailure::timedOut;
    case std::errc::network_unreachable:
    case std::errc::host_unreachable:
    case std::errc::network_down:
        return SystemFailure::unreachable;
    case std::errc::connection_reset:
    case std::errc::connection_aborted:
    case std::errc::broken_pipe:
    case std::errc::not_connected:
        return SystemFailure::connectionLost;
    case std::errc::no_space_on_device:
        return SystemFailure::diskFull;
    case std::errc::read_only_file_system:
        return SystemFailure::readOnly;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
        return SystemFailure::denied;
    case std::errc::no_such_file_or_directory:
    case std::errc::no_such_device:
        return SystemFailure::missing;
    case std::errc::device_or_resource_busy:
        return SystemFailure::busy;
    default:
        return std::nullopt;
    }
}

std::optional<SystemFailure> systemFailureIn(std::string_view text) {
    if (const auto found = firstPhrase(text)) return found->second;
    return std::nullopt;
}

// The subject's own wording is tried first, then the general one. The sentences start in lower
// case because joined usually puts them after a colon; a new one should begin with a lower-case
// Cyrillic letter, the only kind capitalised can raise.
std::string systemFailureText(SystemFailure failure, FailureSubject subject) {
    using F = SystemFailure;
    switch (subject) {
    case FailureSubject::device:
        switch (failure) {
        case F::refused:
            return "апаратът не приема връзка — провери дали е включен и дали кабелът му е свързан, после "
                   "опитай пак";
        case F::timedOut:
            return "апаратът не отговаря — провери кабела и захранването на апарата, после опитай пак";
        case F::hostUnknown:
            return "адресът на апарата не е намерен — провери порта му в настройките (F9)";
        case F::unreachable:
            return "няма мрежа до апарата — провери мрежовия кабел и захранването на апарата";
        case F::connectionLost:
            return "връзката с апарата прекъсна — провери кабела и захранването на апарата, после опитай пак";
        case F::denied:
            return "няма достъп до порта — затвори другата програма, която ползва апарата, и опитай пак";
        case F::missing:
            return "портът го няма — провери кабела на апарата и порта в настройките (F9)";
        case F::busy:
            return "портът е зает от друга програма — затвори я и опитай пак";
        // Failures without wording for the device, such as a full disk, leave both switches and
        // reach the general texts below.
        default:
            break;
        }
        break;
    case FailureSubject::server:
        switch (failure) {
        case F::refused:
            return "сървърът не приема връзка — провери интернета; документите остават в касата и ще се "
                   "изпратят по-късно";
        case F::timedOut:
            return "сървърът не отговаря навреме — провери интернета; документите ще се изпратят по-късно";
        case F::hostUnknown:
            return "адресът на сървъра не е намерен — провери интернета и адреса в настройките (F9)";
        case F::unreachable:
            return "няма мрежа до сървъра — провери интернета; документите ще се изпратят по-късно";
        case F::connectionLost:
            return "връзката със сървъра прекъсна — опитай пак по-късно; документите остават в касата";
        default:
            break;
        }
        break;
    case FailureSubject::files:
        break;
    }
    // Covers each enumerator and has no default, so a compiler that checks enum switches can point
    // out a newly added failure. The empty string is left for values outside the enum.
    switch (failure) {
    case F::diskFull:
        return "дискът е пълен — освободи място на диска на касата и опитай пак";
    case F::readOnly:
        return "дискът е само за четене — извикай техник";
    case F::denied:
        return "няма права за запис — провери правата на папката на касата или извикай техник";
    case F::missing:
        return "файлът липсва — извикай техник";
    case F::busy:
        return "файлът е зает от друга програма — затвори я и опитай пак";
    case F::refused:
        return "връзката е отказана — провери мрежата и опитай пак";
    case F::timedOut:
        return "няма отговор навреме — провери мрежата и опитай пак";
    case F::hostUnknown:
        return "адресът не е намерен — провери мрежата и настройките (F9)";
    case F::unreachable:
        return "няма мрежа — провери мрежовия кабел";
    case F::connectionLost:
        return "връзката прекъсна — опитай пак";
    }
    return {};
}

std::string inBulgarian(std::string_view message, std::optional<FailureSubject> subject) {
    const auto found = firstPhrase(message);
    if (!found) return std::string(message);
    // The system's words begin after the message's own, which end with ": ".
    const auto colon = message.rfind(": ", found->first);
    // With "Няма връзка с апарата: Connection refused" the last ": " at or before the phrase ends
    // the own words, and everything after it is replaced. Without such a separator nothing is
    // kept: "database or disk is full" becomes just the full-disk sentence, capitalised.
    const std::string_view own =
        colon == std::string_view::npos ? std::string_view() : message.substr(0, colon);
    record(std::string(message));
    // A subject given by the caller wins; otherwise it is judged from the whole message, not only
    // from the part that is kept.
    return joined(own, systemFailureText(found->second, subject.value_or(subjectOf(message))));
}

std::string inBulgarian(std::string_view prefix, const std::system_error& error, FailureSubject subject) {
    auto failure = systemFailureOf(error.code());
    if (!failure) failure = systemFailureIn(error.what());
    // Recorded before the outcome is known, so an unrecognised error also reaches the log; the
    // cashier then gets its number instead of the English text.
    record(error.what());
    if (!failure)
        return joined(prefix, "системна грешка " + std::to_string(error.code().value()) +
                                  " — опитай пак; ако се повтаря, извикай техник");
    return joined(prefix, systemFailureText(*failure, subject));
}

int setSystemTextRecorder(std::function<void(const std::string&)> r) {
    std::lock_guard lock(recorderMutex);
    recorder = std::move(r);
    // Each call gives a new id, even when it sets an empty recorder. After two calls returning 1
    // and 2, clearing 1 does nothing, so an owner that goes away late cannot remove its
    // successor's recorder.
    return ++recorderId;
}

void clearSystemTextRecorder(int id) {
    std::lock_guard lock(recorderMutex);
    if (id == recorderId) recorder = nullptr;
}

} // namespace tavrik
