// Tab-separated test tables: '#' lines are comments, fields split on tabs.
#ifndef QUORVALE_VECTOR_TABLE_H
#define QUORVALE_VECTOR_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Row = std::vector<std::string>;
std::vector<Row> ParseTable(const char* text);

// "A0 01 FF" to bytes.
std::vector<uint8_t> ParseHex(const std::string& text);

}  // namespace testing_support

#endif
