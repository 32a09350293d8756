// ptzd's line scheduling, through the API's request handling and the loaded
// module to a link that notes when each frame reaches it:
//   - command-to-wire latency on an idle line (median, p99), beside the
//     frame's own wire time;
//   - line use with commands offered faster than the line carries them.
// Prints figures; run it on a quiet machine and quote one run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/Stats.h"
#include "gateway/http/Api.h"
#include "gateway/site/Config.h"
#include "gateway/site/Gateway.h"
#include "host/LoadedModule.h"

namespace {

using gateway::Clock;

// Notes the time of each write; the gateway's scheduler does the pacing.
class TimedLink : public gateway::LineLink {
public:
    bool Open(std::string& /*error*/) override { return true; }
    // The time is stored before the count goes up, and that order matters. IdleLatency spins until
    // writes() changes and then reads last(), so counting first could hand it the previous frame's
    // time. The bytes themselves are ignored.
    bool Write(const uint8_t* /*data*/, size_t /*size*/, std::string& /*error*/) override {
        const Clock::time_point now = Clock::now();
        last_.store(now.time_since_epoch().count());
        writes_.fetch_add(1);
        return true;
    }
    void Close() override {}
    // Clock ticks since the clock's epoch, not milliseconds; 0 until the first write.
    int64_t last() const { return last_.load(); }
    uint64_t writes() const { return writes_.load(); }

private:
    std::atomic<int64_t> last_{0};
    std::atomic<uint64_t> writes_{0};
};

// One line with cameras named from c0 and addressed from 1, so c0 has address and key 1 and c7 has
// 8. The address is a single byte, which bounds how many cameras can be distinct.
gateway::Config Site(int cameras) {
    gateway::Config config;
    gateway::LineConfig line;
    line.name = "bench";
    line.queueLimit = 64;
    for (int i = 0; i < cameras; ++i) {
        gateway::CameraConfig camera;
        camera.name = "c" + std::to_string(i);
        camera.address = static_cast<uint8_t>(i + 1);
        camera.key = camera.address;
        line.cameras.push_back(camera);
    }
    config.lines.push_back(line);
    return config;
}

// The camera is the zero-based index that Site puts in the name: Goto(0, 5) posts to
// /api/cameras/c0/presets/5/goto.
gateway::HttpRequest Goto(int camera, int preset) {
    gateway::HttpRequest request;
    request.method = "POST";
    request.target =
        "/api/cameras/c" + std::to_string(camera) + "/presets/" + std::to_string(preset) + "/goto";
    return request;
}

void IdleLatency(host::LoadedModule& module) {
    auto link = std::make_unique<TimedLink>();
    // Kept because the link itself is moved into the gateway below; usable only while that link is
    // alive.
    TimedLink* timed = link.get();
    std::vector<std::unique_ptr<gateway::LineLink>> links;
    links.push_back(std::move(link));
    gateway::Gateway site(Site(1), module, std::move(links));
    std::string error;
    if (!site.Start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return;
    }
    gateway::Api api(site, "");
    // In milliseconds. At 9600 8N1, 11 bytes of 10 bits take about 11.46 ms. The pause that ends
    // each round is 1.5 times this, about 17.2 ms.
    const double wire = std::chrono::duration<double, std::milli>(
                            ::bytelink::WireTime(::bytelink::SerialSettings{}, ptz::kFrameSize))
                            .count();
    std::vector<double> latencies;
    const int samples = 400;
    for (int i = 0; i < samples; ++i) {
        // Read before the request goes in: the frame may be written before Handle returns, and a
        // count taken afterwards would leave the wait below spinning.
        const uint64_t before = timed->writes();
        const Clock::time_point start = Clock::now();
        // Presets run from 1 to 255 and wrap: i = 254 gives 255, i = 255 gives 1.
        const gateway::HttpResponse response = api.Handle(Goto(0, i % 255 + 1));
        if (response.status != 204) {
            std::fprintf(stderr, "goto: %d %s\n", response.status, response.body.c_str());
            return;
        }
        while (timed->writes() == before) std::this_thread::yield();
        // Dividing by 1e6 takes the clock's ticks to be nanoseconds.
        const double ms =
            static_cast<double>(timed->last() - start.time_since_epoch().count()) / 1e6;
        latencies.push_back(ms);
        // Idle: the next command comes after this frame's wire time.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(wire * 1500)));
    }
    // Percentile rounds its index down, so with 400 samples the median is sorted index 199, p99 is
    // index 395 and the maximum is index 399.
    std::printf("command to wire, idle line, %d commands through Api::Handle:\n", samples);
    std::printf(
        "  median %.3f ms, p99 %.3f ms, max %.3f ms (frame wire time %.3f ms at 9600 "
        "8N1; goal p99 <= 2 ms beyond it)\n",
        bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99),
        bench::Percentile(latencies, 1.0), wire);
    site.Shutdown();
}

void Saturation(host::LoadedModule& module) {
    auto link = std::make_unique<TimedLink>();
    TimedLink* timed = link.get();
    std::vector<std::unique_ptr<gateway::LineLink>> links;
    links.push_back(std::move(link));
    const int cameras = 8;
    gateway::Gateway site(Site(cameras), module, std::move(links));
    std::string error;
    if (!site.Start(error)) return;
    gateway::Api api(site, "");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> clients;
    clients.reserve(cameras);
    for (int c = 0; c < cameras; ++c) {
        // Each client drives its own camera, so c is captured by value while the loop moves on.
        // The rest is captured by reference, so the threads must be joined before these locals go
        // away.
        clients.emplace_back([&, c] {
            int preset = 1;
            while (!stop.load()) {
                // Only a 503 is counted and backed off for 1 ms; after any other answer the client
                // offers its next command at once.
                if (api.Handle(Goto(c, preset)).status == 503) {
                    refused.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                preset = preset % 255 + 1;
            }
        });
    }
    // Measured once the queue is full, over a whole number of seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A baseline, so frames written during the warm-up don't count towards line use.
    const uint64_t firstWrites = timed->writes();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t writes = timed->writes() - firstWrites;
    // Measured rather than taken as 3 s, since a sleep can overrun.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread& client : clients) client.join();
    // In seconds here, to match elapsed. At 11.46 ms a frame, 3 s holds about 261.8 frames, so 261
    // writes print as 99.7%.
    const double wire = std::chrono::duration<double>(
                            ::bytelink::WireTime(::bytelink::SerialSettings{}, ptz::kFrameSize))
                            .count();
    std::printf("saturated line, %d cameras offering frames without pause for %.1f s:\n", cameras,
                elapsed);
    std::printf(
        "  %llu frames, line use %.1f%% of the wire's capacity (goal >= 95%%), "
        "%llu commands answered 503\n",
        static_cast<unsigned long long>(writes),
        100.0 * static_cast<double>(writes) * wire / elapsed,
        static_cast<unsigned long long>(refused.load()));
    // Comes after the joins, so no client is still inside Handle when the gateway stops.
    site.Shutdown();
}

}  // namespace

int main() {
    // Both runs borrow this one module by reference, so it has to outlive their gateways.
    host::LoadedModule module(host::ExecutableDir() + host::ModuleFileName());
    if (!module.ok()) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    IdleLatency(module);
    Saturation(module);
    return 0;
}
