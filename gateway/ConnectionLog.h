// The log's lines about connections, in one wording for the API's port and
// every camera's ONVIF port: a client closed for a limit, and accepting
// paused for want of descriptors. where names the port ("ONVIF camera
// gate"); empty for the API's.
#ifndef QUORVALE_GATEWAY_CONNECTIONLOG_H
#define QUORVALE_GATEWAY_CONNECTIONLOG_H

#include <string>

#include "httpserve/Connections.h"

namespace gateway {

// A connection closed or refused for a cap or the descriptors.
void LogClosedForLimit(const std::string& where, const std::string& peer, httpserve::Limit limit);
// A client closed for its request's size or its silence.
void LogClosing(const std::string& where, const std::string& peer, const std::string& why);
// why: the accept's error; untold: pauses not logged since the last line.
void LogAcceptPaused(const std::string& where, const std::string& why, int untold);

}  // namespace gateway

#endif
