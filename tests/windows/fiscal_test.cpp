// The fiscal device layer on Windows (run under Wine here): the Winsock socket and the TCP link reaching
// the printer simulator that runs natively beside Wine, and whole receipts printed through both
// protocols. scripts/check-windows-wine starts one simulator per protocol and passes where they listen:
//   TAVRIK_SIM_CLASSIC_PORT, TAVRIK_SIM_MX_PORT    the device ports on 127.0.0.1
//   TAVRIK_SIM_CLASSIC_PAPER, TAVRIK_SIM_MX_PAPER  their paper roll files (Windows paths)

#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/link.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tavrik {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Protocol {
    const char* name;
    const char* portVar;
    const char* paperVar;
    const char* password;
};

class WindowsFiscal : public testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        port = env(GetParam().portVar);
        ASSERT_FALSE(port.empty()) << GetParam().portVar << " is not set: run scripts/check-windows-wine";
        auto link = FiscalLink::parse("tcp:127.0.0.1:" + port, 115200);
        if (std::string(GetParam().name) == "mx")
            device = std::make_unique<DatecsMx>(std::move(link));
        else
            device = std::make_unique<DatecsClassic>(std::move(link));
    }
    std::string paper() const {
        std::ifstream in(env(GetParam().paperVar), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string port;
    std::unique_ptr<FiscalDevice> device;
};

TEST_P(WindowsFiscal, PrintsWholeReceiptsOverTcp) {
    EXPECT_EQ(device->info().serial, "DT512345");
    EXPECT_FALSE(device->hasOpenReceipt());
    const std::string before = device->lastReceiptNumber();

    std::string numbers[2];
    for (std::string& number : numbers) {
        device->openReceipt("1", GetParam().password);
        device->sale("Сирене краве", "Б", 3.20, 2.5);
        device->sale("Хляб Добруджа", "Б", 1.15, 1);
        EXPECT_EQ(device->subtotal(), 915);
        device->payCash(20);
        number = device->closeReceipt();
    }
    EXPECT_EQ(std::stoi(numbers[0]), std::stoi(before) + 1);
    EXPECT_EQ(std::stoi(numbers[1]), std::stoi(numbers[0]) + 1);
    EXPECT_EQ(device->lastReceiptNumber(), numbers[1]);
    EXPECT_FALSE(device->hasOpenReceipt());

    // The names went through the printer's code page and back onto its paper.
    const std::string roll = paper();
    EXPECT_NE(roll.find("Сирене краве"), std::string::npos) << roll;
    EXPECT_NE(roll.find("Хляб Добруджа"), std::string::npos) << roll;
    EXPECT_NE(roll.find("9.15"), std::string::npos) << roll;
}

TEST_P(WindowsFiscal, RefusedReceiptLeavesTheDeviceUsable) {
    EXPECT_THROW(device->openReceipt("1", "0000"), FiscalError);
    EXPECT_FALSE(device->hasOpenReceipt());
    device->openReceipt("1", GetParam().password);
    device->sale("Мляко", "Б", 2.10, 1);
    device->payCash(2.10);
    EXPECT_FALSE(device->closeReceipt().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, WindowsFiscal,
    testing::Values(Protocol{"classic", "TAVRIK_SIM_CLASSIC_PORT", "TAVRIK_SIM_CLASSIC_PAPER", "4718"},
                    Protocol{"mx", "TAVRIK_SIM_MX_PORT", "TAVRIK_SIM_MX_PAPER", "2957"}),
    [](const testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

TEST(WindowsTcpSocket, ConnectsWaitsAndReportsFailures) {
    const int port = std::stoi(env("TAVRIK_SIM_CLASSIC_PORT").empty() ? "0" : env("TAVRIK_SIM_CLASSIC_PORT"));
    ASSERT_NE(port, 0);
    platform::TcpSocket socket;
    socket.connect("localhost", port);
    EXPECT_TRUE(socket.isOpen());
    // A device that has nothing to say: the wait ends at its limit.
    std::uint8_t buffer[16];
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, 50), platform::TcpSocket::timedOut);
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    socket.close();

    // A port where nobody listens, and a name that resolves to nothing.
    platform::TcpSocket refused;
    EXPECT_THROW(refused.connect("127.0.0.1", 1), std::system_error);
    EXPECT_FALSE(refused.isOpen());
    platform::TcpSocket unknown;
    EXPECT_THROW(unknown.connect("no-such-host.invalid", port), std::system_error);
}

// Winsock's failures reach the cashier in Bulgarian with the next step, whatever language Windows speaks.
TEST(WindowsTcpLink, APrinterThatIsNotThereIsToldInBulgarian) {
    for (const auto& [host, said] : {std::pair{"127.0.0.1", "апаратът не приема връзка"},
                                     std::pair{"no-such-host.invalid", "адресът на апарата не е намерен"}}) {
        TcpLink link(host, 1);
        try {
            link.open();
            ADD_FAILURE() << host << " opened";
        } catch (const std::system_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(said), std::string::npos) << text;
            EXPECT_EQ(text.find("refused"), std::string::npos) << text;
        }
    }
}

} // namespace
} // namespace tavrik
