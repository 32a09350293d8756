/*
 * Splits table text into rows of string fields and turns spaced hex into bytes. ParseTable decodes
 * nothing, so callers convert each field themselves.
 */
#include "support/VectorTable.h"

#include <sstream>

namespace testing_support {

std::vector<Row> ParseTable(const char* text) {
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        Row row;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // On the last field tab is npos, and npos - start still covers all that is left. A
            // trailing tab gives an empty last field.
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<uint8_t> ParseHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream words(text);
    std::string word;
    while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

}  // namespace testing_support
