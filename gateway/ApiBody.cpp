#include "gateway/ApiBody.h"

namespace gateway {
namespace {

int StatusOf(Failure failure) {
    switch (failure) {
    case Failure::None:
        return 204;
    case Failure::UnknownCamera:
        return 404;
    case Failure::BadRequest:
        return 400;
    case Failure::Refused:
        return 409;
    case Failure::LineDown:
    case Failure::QueueFull:
    case Failure::ShuttingDown:
        return 503;
    }
    return 500;
}

}  // namespace

HttpResponse Answer(const Result& result) {
    if (result.ok()) {
        HttpResponse response;
        response.status = 204;
        response.contentType.clear();
        return response;
    }
    return ErrorResponse(StatusOf(result.failure), result.error);
}

HttpResponse JsonResponse(std::string body) {
    HttpResponse response;
    response.body = std::move(body);
    return response;
}

HttpResponse MethodNotAllowed(const std::string& method, const std::string& allowed) {
    HttpResponse response =
        ErrorResponse(405, "method " + method + " is not allowed here; use " + allowed);
    response.headers.emplace_back("Allow", allowed);
    return response;
}

}  // namespace gateway
