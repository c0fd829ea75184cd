#pragma once
// Datecs fiscal printers of the older protocol: one-byte length and command, comma-separated data, six
// status bytes.

#include "fiscal/device.h"

namespace tavrik {

class DatecsClassic final : public FiscalDevice {
public:
    static constexpr int firstSeq = 0x20;
    static constexpr std::size_t maxData = 219;

    explicit DatecsClassic(std::unique_ptr<FiscalLink> link, int seq = firstSeq,
                           DeviceClock clock = DeviceClock())
        : FiscalDevice(std::move(link), seq, clock) {}

    static Bytes buildFrame(int seq, unsigned command, const Bytes& data);
    static Answer parseAnswer(const Bytes& answer);
    // What is wrong with an answer frame: the 0x01 and 0x03, the length byte against the frame's size,
    // the 0x04 before the six status bytes, the 0x05, the checksum's nibble bytes and value; none when
    // it is well formed.
    static std::optional<std::string> answerDefect(const Bytes& answer);
    static AnswerHead answerHead(const Bytes& answer);
    static int advanceSeq(int seq) { return seq < 0x20 || seq >= 0x7E ? 0x21 : seq + 1; }
    // Whether a frame may carry `seq` (0x21..0x7E).
    static bool validSeq(int seq) { return seq >= 0x21 && seq <= 0x7E; }
    // The error text of an answer from its status bits; none when it reports no error.
    static std::optional<std::string> error(const Answer& answer);
    // Fields of the answer text split at commas.
    static std::vector<std::string> fields(const Answer& answer);
    // Throws FiscalError when the answer text of a cash payment tells of a refusal or a shortfall.
    static void checkPayment(const std::string& text);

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
    std::optional<std::string> refusal(const Answer& answer) const override { return error(answer); }
    int nextSeq(int seq) const override { return advanceSeq(seq); }
    bool classicLayout() const override { return true; }

private:
    Answer _checked(unsigned command, std::string_view data, const std::string& what, int timeoutSec = 5,
                    const AnswerCheck& accept = {});
    Answer _status();
};

} // namespace tavrik
