// Bytes as text: the hex that ptzsim --hex-input reads, and the capture
// format that ptzsim --record writes, ptzsim --replay plays back and
// ptzctl --hex --timestamps prints. A capture line is the seconds since the
// start, a blank, and the bytes that arrived then:
//     0.250000 A0 01 01 00 04 31 31 44 FF AF 54
// Lines starting with '#' are comments.
#ifndef QUORVALE_CAMERA_CAPTURE_H
#define QUORVALE_CAMERA_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace camera {

// Words of hex bytes: "A0 01", "A001", "0xA0,0x01", "a0, 1". Appends the
// bytes of every good word; false when a word is not hex, with the first
// bad word (made printable) in bad and how many there were in badCount.
bool ParseHexLine(const std::string& line, std::vector<uint8_t>& bytes, std::string& bad,
                  int& badCount);

enum class CaptureLine { Bytes, Blank, Bad };
// One capture line; Blank for an empty or comment line.
CaptureLine ParseCaptureLine(const std::string& line, double& seconds, std::vector<uint8_t>& bytes);

// A capture line with its newline.
std::string FormatCaptureLine(double seconds, const uint8_t* data, size_t size);

// Seconds as a capture line keeps them, so what is reported live is what a
// replay reports.
double CaptureSeconds(double seconds);

// Printable: other bytes as \xNN, at most limit characters of it.
std::string Printable(const std::string& text, size_t limit);

}  // namespace camera

#endif
