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
    static int advanceSeq(int seq) { return seq < 0x20 || seq >= 0xF0 ? 0x23 : seq + 1; }
    // The answer text split at tabs, each field trimmed; the first is the error code.
    static std::vector<std::string> fields(const Answer& answer);
    // The number sent for a tax group letter: А..З give 1..8, anything else 2.
    static std::string taxGroup(const std::string& letter);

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
    bool cancelReceipt() override;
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
    int nextSeq(int seq) const override { return advanceSeq(seq); }
    bool classicLayout() const override { return false; }

private:
    std::vector<std::string> _ok(unsigned command, std::string_view data, const std::string& what,
                                 int timeoutSec = 5);
    std::vector<std::string> _status();
};

} // namespace tavrik
