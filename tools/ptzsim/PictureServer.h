// ptzsim --picture: each simulated camera's drawn picture over HTTP, as an
// encoder would give it, so ptzd can be tried against ptzsim over a real line.
#ifndef QUORVALE_PTZSIM_PICTURE_SERVER_H
#define QUORVALE_PTZSIM_PICTURE_SERVER_H

#include <cstdint>
#include <functional>
#include <string>

#include "camera/CameraModel.h"

namespace ptzsim {

// The camera at an address as it is now; called from the server's threads.
using CameraAt = std::function<camera::ModelState(uint8_t address)>;

// Serves /cameras/{address}.jpg and .mjpeg on host:port (0: any free port)
// from threads of its own, and says where on standard error; false, with
// the reason, when it cannot.
bool ServePictures(const std::string& host, uint16_t port, CameraAt cameraAt, std::string& error);

}  // namespace ptzsim

#endif
