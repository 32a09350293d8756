#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bytelink/ByteLink.h"

namespace {

// Each override given replaces the module's value and nothing else; a
// parity given in lower case (ptzctl --parity e) is the same parity.
TEST(SerialOverrides, ReplaceOnlyWhatIsGiven) {
    const bytelink::SerialSettings module;  // 9600 8N1, as the module gives them
    struct Case {
        bytelink::SerialOverrides overrides;
        const char* described = nullptr;
    };
    const Case cases[] = {
        {{}, "9600 bit/s, no parity, 8 data bits, 1 stop bit"},
        {{2400, 'e', 7, 2}, "2400 bit/s, even parity, 7 data bits, 2 stop bits"},
        {{std::nullopt, 'O', std::nullopt, std::nullopt},
         "9600 bit/s, odd parity, 8 data bits, 1 stop bit"},
        {{115200, std::nullopt, std::nullopt, 2},
         "115200 bit/s, no parity, 8 data bits, 2 stop bits"},
    };
    for (const Case& c : cases) {
        const bytelink::SerialSettings settings = bytelink::Override(module, c.overrides);
        EXPECT_EQ(bytelink::Describe(settings), c.described);
        EXPECT_EQ(bytelink::Check(settings), "") << c.described;
    }
}

// A device server answers at once (telnet options, say) and the tool never
// reads those answers. Its last frames must still arrive when it leaves.
TEST(TcpLink, LeavingWithAnswersUnreadDeliversEverythingWritten) {
    std::string error;
    auto listener = bytelink::ListenTcp("127.0.0.1", 0, error);
    ASSERT_NE(listener, nullptr) << error;
    // Connected before the server thread starts, so a failure here leaves
    // no thread behind; the listener's backlog holds the connection.
    auto client = bytelink::ConnectTcp("127.0.0.1", listener->Port(), error);
    ASSERT_NE(client, nullptr) << error;

    // Enough to still be in the kernel's buffers when the client leaves.
    const std::vector<uint8_t> sent(16u << 20, 0x5A);
    size_t received = 0;
    bool reset = false;
    std::string acceptError;
    std::thread server([&] {
        auto link = listener->Accept(acceptError);
        if (!link) return;
        const uint8_t answer[] = {0xFF, 0xFB, 0x2C};
        link->Write(answer, sizeof answer);
        // A slow server: the client's writes pile up meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<uint8_t> buffer(1u << 16);
        for (;;) {
            const long got = link->Read(buffer.data(), buffer.size());
            if (got < 0) reset = true;
            if (got <= 0) break;
            received += static_cast<size_t>(got);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client->Write(sent.data(), sent.size())) << client->Error();
    client.reset();
    server.join();
    EXPECT_EQ(acceptError, "");
    EXPECT_FALSE(reset);
    EXPECT_EQ(received, sent.size());
}

}  // namespace
