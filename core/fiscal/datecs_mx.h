#pragma once
// Datecs fiscal printers of the newer generation: length and command as four hexadecimal nibbles,
// tab-separated data, eight status bytes and a numeric error code in the first field of every answer.

#include "fiscal/device.h"

namespace tavrik {

class DatecsMx final : public FiscalDevice {
public:
    static constexpr int firstSeq = 0x22;

    explicit DatecsMx(std::unique_ptr<FiscalLink> link, int seq = firstSeq, DeviceClock clock = DeviceClock())
        : FiscalDevice(std::move(link), seq, clock) {}

    static Bytes buildFrame(int seq, unsigned command, const Bytes& data);
    static Answer parseAnswer(const Bytes& answer);
    // What is wrong with an answer frame: the 0x01 and 0x03, the four length nibbles against the frame's
    // size, the command nibbles, the 0x04 before the eight status bytes, the 0x05, the checksum's nibble
    // bytes and value; none when it is well formed.
    static std::optional<std::string> answerDefect(const Bytes& answer);
    static AnswerHead answerHead(const Bytes& answer);
    static int advanceSeq(int seq) { return seq < 0x20 || seq >= 0xF0 ? 0x23 : seq + 1; }
    // Whether a frame may carry `seq` (0x23..0xF0).
    static bool validSeq(int seq) { return seq >= 0x23 && seq <= 0xF0; }
    // The rule of every answer: its first field, the error code, is empty or a whole number.
    static bool errorCodeReadable(const Answer& answer);
    // The answer text split at tabs, each field trimmed; the first is the error code.
    static std::vector<std::string> fields(const Answer& answer);
    // The number sent for a tax group letter: А..З give 1..8; FiscalError naming the item `name` for any
    // other text.
    static std::string taxGroup(const std::string& letter, const std::string& name);

    DeviceInfo info() override;
    bool hasOpenReceipt() override;
    std::string lastReceiptNumber() override;
    void setClock(TimePoint when) override;
    void openReceipt(const std::string& op, const std::string& password) override;
    void sale(const std::string& name, const std::string& tax, double price, double qty) override;
    void voidSale(const std::string& name, const std::string& tax, double amount) override;
    std::int64_t subtotal() override;
    void payCash(double amount) override;
    std::string closeReceipt() override;
    DeviceStatus status() override;
    std::optional<ReceiptPayment> payment() override;
    std::optional<DailyRecord> lastDailyRecord() override;
    std::optional<DayTotals> dayTotals() override;
    DrawerState drawer() override;
    void payRest(std::optional<std::int64_t> cents) override;
    void openStorno(const std::string& op, const std::string& password, TimePoint when,
                    const std::string& num, const std::string& fm, int reason) override;
    void openNonFiscal() override;
    void printText(const std::string& line) override;
    void printSeparator() override;
    double cashInOut(double amount) override;
    double cashInDrawer() override;
    std::optional<double> turnover() override;
    ReportTotals report(bool zero) override;

protected:
    Bytes frame(int seq, unsigned command, const Bytes& data) const override {
        return buildFrame(seq, command, data);
    }
    Answer parse(const Bytes& answer) const override { return parseAnswer(answer); }
    std::optional<std::string> defect(const Bytes& answer) const override { return answerDefect(answer); }
    AnswerHead head(const Bytes& answer) const override { return answerHead(answer); }
    std::optional<std::string> refusal(const Answer& answer) const override;
    bool fits(const Answer& answer) const override { return errorCodeReadable(answer); }
    int nextSeq(int seq) const override { return advanceSeq(seq); }
    bool classicLayout() const override { return false; }

private:
    std::vector<std::string> _ok(unsigned command, std::string_view data, const std::string& what,
                                 int timeoutSec = 5, const AnswerCheck& accept = {});
    // Command 74, its fields 3, 4 and 6 whole numbers or empty; with `needLast` field 6 must be there.
    std::vector<std::string> _status(bool needLast = false);
    Answer _statusAnswer(bool needLast);
    // The fields of a status read that reports no error; FiscalError otherwise.
    std::vector<std::string> _statusOk(bool needLast);
};

} // namespace tavrik
