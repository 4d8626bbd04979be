/*
 * Checks how kinematic error codes map to a user text, a log text and an exception class, and what
 * those exceptions report. The main test walks a table whose rows hold everything expected of a
 * code; the later tests cover codes outside the table, exact messages, stored members and catching
 * by a common base. Exceptions are thrown from stored callables, so one loop can run different
 * classes and catch them through a base reference. The tests share no state and can run in any
 * order.
 */
#include "kinematics/KinematicState.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace Zorvan::Kinematic;

namespace {

// What one code has to give. raise and type are filled together or left empty together by the two
// factories below; the loop relies on this, as it tests only raise before it dereferences type.
struct Row {
    int code;
    const char* text;
    const char* log;
    // Throws the class that carries the code; empty for codes without one.
    std::function<void()> raise;
    // A pointer because std::type_info cannot be copied. The object that typeid refers to lives
    // until the program ends, so the pointer stays valid.
    const std::type_info* type;
};

// E cannot be deduced and must be named by the caller. Nothing at compile time ties it to what
// raise throws; a mismatch shows up only in the typeid comparison of the loop.
template <typename E>
Row WithClass(int code, const char* text, const char* log, std::function<void()> raise)
{
    return Row{code, text, log, std::move(raise), &typeid(E)};
}

// The empty function converts to false, which makes the loop stop after the text checks for this
// row.
Row NoClass(int code, const char* text, const char* log) { return Row{code, text, log, {}, nullptr}; }

} // namespace

TEST(KinematicState, EveryCodeTextsAndException)
{
    // Log texts are not unique: 13 and 14 both give ERROR-JointLimit, while their user texts tell
    // min from max. The joint arguments matter only for the tail of the message, which this test
    // does not compare.
    const Row rows[] = {
        NoClass(0, "No error", "KinOK"),
        WithClass<KinematicException>(-1, "General error", "ERROR-General", [] { throw KinematicException(General); }),
        WithClass<LinkageLimitedException>(12, "Ball joints limited in linkage", "ERROR-LinkageLimited",
                                           [] { throw LinkageLimitedException('A', 1); }),
        WithClass<JointMinException>(13, "Joint limit min reached", "ERROR-JointLimit",
                                     [] { throw JointMinException('A', 1, -45.3f, -45.0f); }),
        WithClass<JointMaxException>(14, "Joint limit max reached", "ERROR-JointLimit",
                                     [] { throw JointMaxException('A', 0, 151.26f, 150.0f); }),
        NoClass(17, "Joint difference min reached", "ERROR-ErrJointDiffMin"),
        NoClass(18, "Joint difference max reached", "ERROR-ErrJointDiffMax"),
        WithClass<JointRolloverException>(19, "Joint rollover", "ERROR-ErrJointRollover",
                                          [] { throw JointRolloverException(); }),
        WithClass<CenterSingularityException>(21, "Center singularity", "ERROR-KinCenter",
                                              [] { throw CenterSingularityException(); }),
        WithClass<OutOfReachException>(22, "Out of reach", "ERROR-KinReach", [] { throw OutOfReachException(); }),
        WithClass<WristSingularityException>(23, "Wrist singularity", "ERROR-KinWrist",
                                             [] { throw WristSingularityException(); }),
        WithClass<OutOfWorkingSpace>(24, "Out of working space", "ERROR-KinWorkSpace",
                                     [] { throw OutOfWorkingSpace(); }),
        WithClass<GenericSingularity>(25, "Singularity", "ERROR-Singularity", [] { throw GenericSingularity(); }),
        WithClass<TrilaterationException>(28, "Trilateration error", "ERROR-Trilateration",
                                          [] { throw TrilaterationException(); }),
        WithClass<VirtualBoxExceptionXPos>(30, "Virtual box violated in X+", "ERROR-VBoxX+",
                                           [] { throw VirtualBoxExceptionXPos(); }),
        WithClass<VirtualBoxExceptionXNeg>(31, "Virtual box violated in X-", "ERROR-VBoxX-",
                                           [] { throw VirtualBoxExceptionXNeg(); }),
        WithClass<VirtualBoxExceptionYPos>(32, "Virtual box violated in Y+", "ERROR-VBoxY+",
                                           [] { throw VirtualBoxExceptionYPos(); }),
        WithClass<VirtualBoxExceptionYNeg>(33, "Virtual box violated in Y-", "ERROR-VBoxY-",
                                           [] { throw VirtualBoxExceptionYNeg(); }),
        WithClass<VirtualBoxExceptionZPos>(34, "Virtual box violated in Z+", "ERROR-VBoxZ+",
                                           [] { throw VirtualBoxExceptionZPos(); }),
        WithClass<VirtualBoxExceptionZNeg>(35, "Virtual box violated in Z-", "ERROR-VBoxZ-",
                                           [] { throw VirtualBoxExceptionZNeg(); }),
        WithClass<JointNANException>(50, "NAN value in joint position", "ERROR-JointNAN",
                                     [] { throw JointNANException('E', 0); }),
        WithClass<VelocityLimitExceededException>(51, "Velocity limit exceeded", "ERROR-Velocity",
                                                  [] {
                                                      // The velocity exception is made by named builders
                                                      // that return the object to throw. Its message does
                                                      // not begin with this row's text, hence the
                                                      // exemption in the loop.
                                                      throw VelocityLimitExceededException::FromJoint("A3", 10, 12);
                                                  }),
        WithClass<VariableNotFoundException>(61, "Variable not found", "ERROR-VariableNotFound",
                                             [] { throw VariableNotFoundException("p1"); }),
        NoClass(98, "Brake active", "ERROR-BrakeActive"),
        NoClass(99, "Motion not allowed", "MotionNotAllowed"),
    };
    for (const Row& row : rows) {
        // A failure inside the loop reports the same source line for any row, so the trace adds
        // the code that was being checked.
        SCOPED_TRACE(row.code);
        EXPECT_EQ(TranslateKinError(row.code), row.text);
        // Callers may hold a plain number or the enum value, and both forms must give the same
        // text.
        EXPECT_EQ(TranslateKinError(static_cast<KinematicState>(row.code)), row.text);
        EXPECT_EQ(TranslateKinErrorLog(row.code), row.log);
        EXPECT_EQ(TranslateKinErrorLog(static_cast<KinematicState>(row.code)), row.log);
        if (!row.raise)
            continue;
        try {
            row.raise();
            // Reached only when raise returns normally. It records a failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "nothing thrown";
        } catch (const KinematicException& e) {
            // The handler accepts any derived class, so the exact one is compared here. typeid on
            // a reference to a polymorphic object gives the type that was really thrown, not
            // KinematicException.
            EXPECT_EQ(typeid(e), *row.type);
            EXPECT_EQ(e.GetErrorCode(), row.code);
            // The user text leads the message, except for the velocity
            // builders, which compose a complete text of their own.
            if (row.code != Velocity && row.code != VariableNotFound) {
                // rfind with position 0 can match only at the start, so 0 means the message begins
                // with the text and anything else gives npos.
                EXPECT_EQ(std::string(e.what()).rfind(row.text, 0), 0u) << e.what();
            }
        }
    }
}

// Codes missing from the table fall back to a text with the number in it. The sign is kept, so -2
// gives ERROR--2 with two dashes; -1 would not do here because it is a listed code.
TEST(KinematicState, UnknownCodes)
{
    EXPECT_EQ(TranslateKinError(15), "Error 15");
    EXPECT_EQ(TranslateKinError(-3), "Error -3");
    EXPECT_EQ(TranslateKinErrorLog(7), "ERROR-7");
    EXPECT_EQ(TranslateKinErrorLog(-2), "ERROR--2");
}

TEST(KinematicState, Messages)
{
    // Hides the Row above within this test; only the thrower and the complete message are needed.
    struct Row {
        std::function<void()> raise;
        const char* message;
    };
    // Joint indices count from 0 but are printed from 1, so ('A', 0) reads A1. Values get one
    // decimal: 151.26 becomes 151.3, and 12.25, an exact tie in binary, becomes 12.2 and not 12.3.
    // The bytes c2 b0 are the degree sign in UTF-8.
    const Row rows[] = {
        {[] { throw JointMaxException('A', 0, 151.26f, 150.0f); }, "Joint limit max reached in A1 (151.3 > 150.0)"},
        {[] { throw JointMinException('A', 1, -45.3f, -45.0f); }, "Joint limit min reached in A2 (-45.3 < -45.0)"},
        {[] { throw LinkageLimitedException('A', 1); }, "Ball joints limited in linkage in A2"},
        {[] { throw OutOfReachException('A', 2); }, "Out of reach in A3"},
        {[] { throw OutOfReachException(); }, "Out of reach"},
        {[] { throw JointNANException('E', 0); }, "NAN value in joint position in E1"},
        {[] { throw JointRolloverException(); }, "Joint rollover"},
        {[] { throw VariableNotFoundException("p1"); }, "Variable 'p1' not found"},
        {[] { throw VelocityLimitExceededException::FromJoint("A3", 10, 12.25); },
         "Axis A3 exceeded velocity limit 10.0, requested 12.2"},
        {[] { throw VelocityLimitExceededException::FromTranslation(250, 300); },
         "Translation exceeded velocity limit 250.0 mm/s, requested 300.0 mm/s"},
        {[] { throw VelocityLimitExceededException::FromOrientation(90, 95.5); },
         "Orientation exceeded velocity limit 90.0 \xc2\xb0/s, requested 95.5 \xc2\xb0/s"},
    };
    for (const Row& row : rows) {
        try {
            row.raise();
            ADD_FAILURE() << "nothing thrown for " << row.message;
        } catch (const std::exception& e) {
            // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(e.what(), row.message);
        }
    }
}

TEST(KinematicState, ExtraMembers)
{
    const JointMaxException max('E', 2, 151.26f, 150.0f);
    EXPECT_EQ(max.GetAxis(), 'E');
    // The getter returns the index as passed in, counted from 0, unlike the message, which would
    // name this joint E3.
    EXPECT_EQ(max.GetJoint(), 2);
    EXPECT_FLOAT_EQ(max.GetValue(), 151.26f);
    EXPECT_FLOAT_EQ(max.GetLimit(), 150.0f);
    // Built without a joint, the exception holds -1 and a lower-case 'a' as markers for no joint,
    // and its message then ends after the plain text.
    const OutOfReachException reach;
    EXPECT_EQ(reach.GetJoint(), -1);
    EXPECT_EQ(reach.GetAxis(), 'a');
    const JointRolloverException rollover;
    EXPECT_EQ(rollover.GetJoint(), -1);
    EXPECT_EQ(rollover.GetAxis(), 'a');
    // The flag separates limits of the tool's motion from limits of a single axis: FromTranslation
    // sets it, FromJoint does not.
    const auto translation = VelocityLimitExceededException::FromTranslation(1, 2);
    EXPECT_TRUE(translation.IsCartesian());
    EXPECT_FALSE(translation.GetExtraFlag());
    EXPECT_FALSE(VelocityLimitExceededException::FromJoint("E1", 1, 2).IsCartesian());
    EXPECT_EQ(VariableNotFoundException("x").GetName(), "x");
}

// A handler for the common base must catch the class of a single side and still see that side's
// own code and text. If the class did not derive from it, the exception would leave the test body
// and fail the test.
TEST(KinematicState, VirtualBoxFamily)
{
    try {
        throw VirtualBoxExceptionZNeg();
    } catch (const VirtualBoxException& e) {
        EXPECT_EQ(e.GetErrorCode(), VBoxZNeg);
        EXPECT_STREQ(e.what(), "Virtual box violated in Z-");
    }
}
