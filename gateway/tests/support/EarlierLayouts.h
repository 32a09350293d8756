// State files as earlier releases wrote them, for the tests that open them
// with this one: each layout's tables with a camera's rows, without its
// version (the test sets it).
#ifndef QUORVALE_GATEWAY_TESTS_EARLIER_LAYOUTS_H
#define QUORVALE_GATEWAY_TESTS_EARLIER_LAYOUTS_H

namespace testing_layouts {

// Layout 1: the camera "gate" at pan 142, tilt 39, aux 14 on, preset 3 "yard".
inline constexpr const char* kLayoutOne =
    "CREATE TABLE camera(name TEXT PRIMARY KEY, pan REAL, tilt REAL, speed_pan INTEGER, "
    "speed_tilt INTEGER, aux13 INTEGER, aux14 INTEGER, aux15 INTEGER);"
    "CREATE TABLE preset(camera TEXT NOT NULL, number INTEGER NOT NULL, name TEXT NOT NULL, "
    "PRIMARY KEY (camera, number));"
    "CREATE TABLE file_preset(camera TEXT NOT NULL, number INTEGER NOT NULL, name TEXT NOT "
    "NULL, PRIMARY KEY (camera, number));"
    "INSERT INTO camera VALUES ('gate', 142.0, 39.0, 78, 78, 0, 1, 0);"
    "INSERT INTO preset VALUES ('gate', 3, 'yard');";

// What layout 2 added: where the model has preset 3.
inline constexpr const char* kLayoutTwo =
    "CREATE TABLE preset_position(camera TEXT NOT NULL, number INTEGER NOT NULL, pan REAL NOT "
    "NULL, tilt REAL NOT NULL, PRIMARY KEY (camera, number));"
    "INSERT INTO preset_position VALUES ('gate', 3, 142.0, 39.0);";

}  // namespace testing_layouts

#endif
