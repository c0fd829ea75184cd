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
    static int advanceSeq(int seq) { return seq < 0x20 || seq >= 0x7E ? 0x21 : seq + 1; }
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
    bool classicLayout() const override { return true; }

private:
    Answer _checked(unsigned command, std::string_view data, const std::string& what, int timeoutSec = 5);
    Answer _status();
};

} // namespace tavrik
