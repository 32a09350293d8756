#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bytelink/ByteLink.h"

namespace {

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
