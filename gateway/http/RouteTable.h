// Tables of the API's paths: each row a path shape, a method and its
// handler, so that a path's allowed methods come from the rows that serve it.
#ifndef QUORVALE_GATEWAY_ROUTE_TABLE_H
#define QUORVALE_GATEWAY_ROUTE_TABLE_H

#include <span>
#include <string>
#include <string_view>

namespace gateway {

// Segments with '/' between: "*" is any one, a last "**" any number (none
// too), anything else itself.
bool FitsShape(std::string_view shape, std::span<const std::string> segments);

template <class Row>
struct RouteMatch {
    const Row* row = nullptr;  // the row for the method, if any
    std::string allowed;       // else the methods the path takes, ", " between; empty: no such path
};

// A row's method "*" takes every method (and is listed as none).
template <class Row>
RouteMatch<Row> MatchRoute(std::span<const Row> rows, std::string_view method,
                           std::span<const std::string> segments) {
    RouteMatch<Row> match;
    for (const Row& row : rows) {
        if (!FitsShape(row.shape, segments)) continue;
        if (row.method == method || row.method == "*") {
            match.row = &row;
            return match;
        }
        match.allowed += (match.allowed.empty() ? "" : ", ") + std::string(row.method);
    }
    return match;
}

}  // namespace gateway

#endif
