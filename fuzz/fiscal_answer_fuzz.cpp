// Feeds arbitrary device output to the answer collector, the answer parsers of both protocols and
// every device operation. A crash, a sanitizer report, a hang or any exception other than FiscalError is
// a finding.
//
// Input: byte 0 picks the protocol (bit 0) and the operation (the rest); the remainder is the device's
// output, cut into the answers to successive frames at every 0xFF byte.

#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"

#include <cstddef>
#include <cstdint>
#include <deque>

using namespace tavrik;

namespace {

// A link whose device answers each frame with the next piece of the input, followed by 0x03 and a NAK
// so that the command never waits for a time-out.
class ReplayLink final : public FiscalLink {
public:
    explicit ReplayLink(std::deque<Bytes> answers)
        : answers_(std::move(answers)) {}
    void open() override {}
    void close() override {}
    std::string describe() const override { return "replay"; }
    void write(const Bytes&) override {
        Bytes out;
        if (!answers_.empty()) {
            out = std::move(answers_.front());
            answers_.pop_front();
            out.push_back(0x03);
        }
        out.push_back(0x15);
        // In two blocks, as a real link may split it.
        const std::size_t half = out.size() / 2;
        _deliver(out.data(), half);
        _deliver(out.data() + half, out.size() - half);
    }

private:
    std::deque<Bytes> answers_;
};

void parsers(const std::uint8_t* data, std::size_t size) {
    ByteCollector collector;
    std::size_t pos = 0;
    std::size_t step = 1;
    while (pos < size && !collector.settled()) {
        const std::size_t n = std::min(step, size - pos);
        collector.feed(data + pos, n);
        pos += n;
        step = step * 3 + 1;
    }
    const Bytes frame = collector.settled() ? collector.frame() : Bytes(data, data + size);
    for (const Answer& a : {DatecsClassic::parseAnswer(frame), DatecsMx::parseAnswer(frame)}) {
        const std::string text = a.text();
        (void)DatecsClassic::error(a);
        (void)DatecsClassic::fields(a);
        (void)DatecsMx::fields(a);
        (void)splitAround(text, ",\t");
        (void)parseDeviceDate(text);
        (void)toNum(text);
        (void)toInt(text);
        (void)itemName(text, 22);
        (void)textLine(text, 36);
        (void)cp1251Encode(text);
        try {
            DatecsClassic::checkPayment(text);
        } catch (const FiscalError&) {
        }
    }
}

template <class Device> void operation(unsigned op, std::deque<Bytes> answers) {
    Device d(std::make_unique<ReplayLink>(std::move(answers)), Device::firstSeq,
             DeviceClock(std::chrono::seconds(0)));
    const auto when = std::chrono::system_clock::time_point{};
    try {
        switch (op % 22) {
        case 0:
            d.info();
            break;
        case 1:
            d.hasOpenReceipt();
            break;
        case 2:
            d.lastReceiptNumber();
            break;
        case 3:
            d.dateTime();
            break;
        case 4:
            d.setClock(when);
            break;
        case 5:
            d.openReceipt("1", "0000");
            break;
        case 6:
            d.sale("Хляб", "Б", 1.2, 2.5);
            break;
        case 7:
            d.voidSale("Хляб", "Б", -3);
            break;
        case 8:
            d.subtotal();
            break;
        case 9:
            d.payCash(10);
            break;
        case 10:
            d.closeReceipt();
            break;
        case 11:
            d.cancelReceipt();
            break;
        case 12:
            d.openStorno("1", "0000", when, "0000012", "FM", 1);
            break;
        case 13:
            d.openNonFiscal();
            break;
        case 14:
            d.printText("ред");
            break;
        case 15:
            d.printSeparator();
            break;
        case 16:
            d.closeNonFiscal();
            break;
        case 17:
            d.cashInOut(-5);
            break;
        case 18:
            d.cashInDrawer();
            break;
        case 19:
            d.turnover();
            break;
        case 20:
            d.report(true);
            break;
        default:
            d.report(false);
            break;
        }
    } catch (const FiscalError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    parsers(data + 1, size - 1);
    std::deque<Bytes> answers;
    Bytes piece;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF) {
            answers.push_back(std::exchange(piece, {}));
        } else {
            piece.push_back(data[i]);
        }
    }
    answers.push_back(piece);
    if (data[0] & 1) {
        operation<DatecsMx>(data[0] >> 1, std::move(answers));
    } else {
        operation<DatecsClassic>(data[0] >> 1, std::move(answers));
    }
    return 0;
}
