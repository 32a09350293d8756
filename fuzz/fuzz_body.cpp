// A request body read as it is parsed must say what the same body read as a
// parsed document says, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/http/ApiBody.h"
#include "gateway/tests/support/BodyReading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    gateway::Body asParsed(text, true);
    const std::string reading = gateway::testing::Reading(asParsed);
    const std::string document = gateway::testing::AsDocument(text);
    if (document.empty()) return 0;
    gateway::Body asDocument(document, true);
    if (gateway::testing::Reading(asDocument) != reading) std::abort();
    return 0;
}
