/*
 * Checks the arithmetic between ONVIF's -1 to 1 ranges and the camera's degrees, speed bytes and
 * move times. Planned moves are verified by multiplying them out again: direction times speed
 * times duration must come back to the turn that was asked for.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gateway/site/MovePlan.h"

namespace onvif {
namespace {

TEST(MovePlan, GenericSpaceAndModelDegrees) {
    EXPECT_DOUBLE_EQ(PanToX(0.0), 0.0);
    // Pan is folded into half turns either side of zero and divided by 180: 270 becomes -90 and so
    // -0.5. Exactly 180 goes to 1, not -1.
    EXPECT_DOUBLE_EQ(PanToX(90.0), 0.5);
    EXPECT_DOUBLE_EQ(PanToX(270.0), -0.5);
    EXPECT_DOUBLE_EQ(PanToX(180.0), 1.0);
    EXPECT_DOUBLE_EQ(XToPan(-0.5), 270.0);
    EXPECT_DOUBLE_EQ(TiltToY(-45.0), -0.5);
    // From 350 to 10 the short way crosses zero, +20 and not -340; an exact half turn comes out
    // positive.
    EXPECT_DOUBLE_EQ(ShortestPan(350.0, 10.0), 20.0);
    EXPECT_DOUBLE_EQ(ShortestPan(10.0, 350.0), -20.0);
    EXPECT_DOUBLE_EQ(ShortestPan(0.0, 180.0), 180.0);
    // The rates are whole multiples of the calibration: 160 × 0.5 = 80, 49 × 0.5 = 24.5 and 160 ×
    // 0.25 = 40.
    EXPECT_DOUBLE_EQ(DegreesPerSecond(255, 0.5), 80.0);
    EXPECT_DOUBLE_EQ(DegreesPerSecond(78, 0.5), 24.5);
    EXPECT_DOUBLE_EQ(DegreesPerSecond(255, 0.25), 40.0);
}

TEST(MovePlan, BothAxesEndTogetherAtTheTurnAsked) {
    struct Case {
        double pan, tilt, share, calibration;
    };
    const Case cases[] = {
        {90, 0, 0.5, 0.5},    {-45, 80, 0.5, 0.5}, {10, -3, 1.0, 0.5},  {0, -90, 0.2, 0.5},
        {180, 90, 1.0, 0.25}, {0.3, 0, 0.5, 0.5},  {350, 0, 0.01, 0.5}, {-2, 1, 0.05, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pan) + " " + std::to_string(c.tilt) + " at " +
                     std::to_string(c.share));
        const TimedMove plan = PlanMove(c.pan, c.tilt, c.share, c.calibration);
        ASSERT_GT(plan.durationMs, 0);
        EXPECT_LE(plan.durationMs, ptz::kMaxMoveMs);
        const double seconds = plan.durationMs / 1000.0;
        // The motion's pan and tilt hold only the direction, as -1, 0 or 1, so this product is the
        // signed turn.
        const double pan =
            plan.motion.pan * DegreesPerSecond(plan.motion.panSpeed, c.calibration) * seconds;
        const double tilt =
            plan.motion.tilt * DegreesPerSecond(plan.motion.tiltSpeed, c.calibration) * seconds;
        // The lead axis is off by at most half a millisecond's turn, the
        // other by half a speed step over the move.
        const double step = c.calibration * seconds / 2 + 80.0 * 0.0005;
        EXPECT_NEAR(pan, c.pan, step);
        EXPECT_NEAR(tilt, c.tilt, step);
    }
    // A duration of 0 means there is nothing to run: no turn, a turn too small for one
    // millisecond, or a calibration of 0, at which no speed would turn the camera.
    EXPECT_EQ(PlanMove(0, 0, 0.5, 0.5).durationMs, 0);
    EXPECT_EQ(PlanMove(0.0001, 0, 0.5, 0.5).durationMs, 0);
    EXPECT_EQ(PlanMove(10, 0, 0.5, 0.0).durationMs, 0);
}

TEST(MovePlan, VelocityShares) {
    const std::optional<Motion> motion = VelocityToMotion(-1.0, 0.5);
    ASSERT_TRUE(motion);
    EXPECT_EQ(motion->pan, -1);
    EXPECT_EQ(motion->panSpeed, 255);
    EXPECT_EQ(motion->tilt, 1);
    // 0.5 × 255 = 127.5 is rounded up.
    EXPECT_EQ(motion->tiltSpeed, 128);
    // 0.003 × 255 = 0.765 is treated like zero and not rounded up to 1; with both axes at rest
    // there is no motion to return.
    EXPECT_FALSE(VelocityToMotion(0.0, 0.0));
    EXPECT_FALSE(VelocityToMotion(0.003, -0.003));  // below one speed byte
}

}  // namespace
}  // namespace onvif
