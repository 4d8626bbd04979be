// The element rows of the commands in this library: element name, what the
// reader does with it, the command it builds, and whether the command takes
// the interpreter's joint velocity limits and Cartesian velocity limit.

#include "programs/ProgramElementTable.h"

#include "programs/IPO.h"

#include "programs/commands/CommandApp.h"
#include "programs/commands/CommandCamera.h"
#include "programs/commands/CommandCircular.h"
#include "programs/commands/CommandComment.h"
#include "programs/commands/CommandCopyUserFrame.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandIf.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandJointToCart.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandLoop.h"
#include "programs/commands/CommandMathFunction.h"
#include "programs/commands/CommandMatrix.h"
#include "programs/commands/CommandMatrixDefinition.h"
#include "programs/commands/CommandMatrixQuery.h"
#include "programs/commands/CommandPath.h"
#include "programs/commands/CommandPause.h"
#include "programs/commands/CommandPointSequence.h"
#include "programs/commands/CommandRelative.h"
#include "programs/commands/CommandSetVelocity.h"
#include "programs/commands/CommandSound.h"
#include "programs/commands/CommandStop.h"
#include "programs/commands/CommandStoreData.h"
#include "programs/commands/CommandSub.h"
#include "programs/commands/CommandSwitchCase.h"
#include "programs/commands/CommandWait.h"

namespace Zorvan::Programs {

namespace {

// A command without arguments.
template <typename C>
std::shared_ptr<Command> Plain(const ElementContext&)
{
    // Each call makes a new object, so two elements of the same name in a program never share a
    // command.
    return std::make_shared<C>();
}

// A command that behaves by the kind of interpreter running its program.
template <typename C>
std::shared_ptr<Command> ByInterpreter(const ElementContext& context)
{
    // Held as the concrete type until the flag is set, because the return type is only the base
    // Command.
    auto command = std::make_shared<C>();
    // The kind comes from the context of the load. The interpreter handed to the command later
    // would not do, since a logic program's commands act on the motion interpreter.
    command->m_InLogicProgram = context.ipoType == IPO::LOGIC;
    return command;
}

} // namespace

// Fills the table passed in and must not call ProgramElementTable::Instance(), whose static is
// still being initialized while this runs. A repeated name replaces the earlier row, so a row
// meant to override a standard one has to be registered after this call.
void RegisterStandardProgramElements(ProgramElementTable& table)
{
    using R = ElementRole;
    // The lambdas copy this pointer and run long after the function has returned; that works
    // because a string literal lives as long as the process.
    const char* base = "#base";

    // The two closing flags of a row are jointLimits and velocityLimit, in that order. With both
    // true the command receives the joint maximum velocities and has its Cartesian velocity
    // lowered to the robot's maximum.
    table.Register("Linear",
                   {R::Plain,
                    [base](const ElementContext& c) -> std::shared_ptr<Command> {
                        // Takes the clone shared by the whole load, so a program with 1000 of
                        // these elements holds one kinematic for them. It is const, and a command
                        // that needs to change its kinematic must take cloneKinematic instead.
                        // Calling either function while it is empty throws std::bad_function_call,
                        // so the context must have it set.
                        return std::make_shared<CommandLinear>(c.jointOffset, c.cartOffset, base, c.sharedKinematic());
                    },
                    true, true});
    table.Register("Circular",
                   {R::Plain,
                    [base](const ElementContext& c) -> std::shared_ptr<Command> {
                        // Gets a clone of its own, so whatever it changes there cannot reach
                        // another command. Unlike its neighbours it is given no offset arrays.
                        return std::make_shared<CommandCircular>(base, c.cloneKinematic());
                    },
                    true, true});
    // Takes joint velocity limits but no Cartesian one, and needs no kinematic, so it can be built
    // from a context without those functions.
    table.Register("Joint",
                   {R::Plain,
                    [](const ElementContext& c) -> std::shared_ptr<Command> {
                        // The offsets go in as pointers that the command keeps, so the
                        // interpreter's arrays must outlive the loaded program.
                        return std::make_shared<CommandJoint>(c.jointOffset, c.cartOffset);
                    },
                    true, false});
    table.Register("JointToCart",
                   {R::Plain,
                    [base](const ElementContext& c) -> std::shared_ptr<Command> {
                        // The arguments match those of Relative, but the row leaves the Cartesian
                        // limit off.
                        return std::make_shared<CommandJointToCart>(c.jointOffset, c.cartOffset, base,
                                                                    c.cloneKinematic());
                    },
                    true, false});
    table.Register("Relative",
                   {R::Plain,
                    [base](const ElementContext& c) -> std::shared_ptr<Command> {
                        return std::make_shared<CommandRelative>(c.jointOffset, c.cartOffset, base, c.cloneKinematic());
                    },
                    true, true});
    table.Register("Comment", {R::Plain, Plain<CommandComment>, false, false});
    table.Register("Pause", {R::Plain, Plain<CommandPause>, false, false});
    table.Register("Stop", {R::Plain, Plain<CommandStop>, false, false});
    table.Register("Wait", {R::Plain, Plain<CommandWait>, false, false});
    // The role, not the command type, tells the reader to load another file; with R::Plain the
    // command would be built and linked, but no file loaded for it.
    table.Register("Sub", {R::Sub, Plain<CommandSub>, false, false});
    // Openers have to carry their own role, since the reader matches the closing element by it.
    // Elements such as EndLoop get no row here.
    table.Register("Loop", {R::LoopOpener, Plain<CommandLoop>, false, false});
    table.Register("If", {R::IfOpener, Plain<CommandIf>, false, false});
    table.Register("SwitchCase", {R::SwitchOpener, Plain<CommandSwitchCase>, false, false});
    // Moves nothing by itself in this table's terms, yet it takes the joint maximum velocities
    // like the motion rows.
    table.Register("SetVel", {R::Plain, Plain<CommandSetVelocity>, true, false});
    table.Register("Store", {R::Plain, ByInterpreter<CommandStoreData>, false, false});
    table.Register("MathOperator", {R::Plain, Plain<CommandMathFunction>, false, false});
    table.Register("MatrixDefinition", {R::Plain, ByInterpreter<CommandMatrixDefinition>, false, false});
    table.Register("MatrixQuery", {R::Plain, Plain<CommandMatrixQuery>, false, false});
    // Of the three Matrix names only this one opens a block; MatrixDefinition and MatrixQuery are
    // single commands.
    table.Register("Matrix", {R::MatrixOpener, Plain<CommandMatrix>, false, false});
    table.Register("Output", {R::Plain, Plain<CommandDIO>, false, false});
    table.Register("Gripper", {R::Plain, Plain<CommandGripper>, true, false});
    table.Register("CopyUserFrame", {R::Plain, Plain<CommandCopyUserFrame>, false, false});
    table.Register("Sound", {R::Plain, Plain<CommandSound>, false, false});
    table.Register("Speak", {R::Plain, Plain<CommandSpeak>, false, false});
    table.Register("StartAudioLoop", {R::Plain, Plain<CommandStartAudioLoop>, false, false});
    table.Register("StopAudioLoop", {R::Plain, Plain<CommandStopAudioLoop>, false, false});
    table.Register("StartNoise", {R::Plain, Plain<CommandStartNoise>, false, false});
    table.Register("StopNoise", {R::Plain, Plain<CommandStopNoise>, false, false});
    table.Register("Camera", {R::Plain, Plain<CommandCamera>, false, false});
    table.Register("CameraTrigger", {R::Plain, Plain<CommandCameraTrigger>, false, false});
    table.Register("App", {R::Plain, Plain<CommandApp>, false, false});

    // The path commands read their file from the program's folder; the
    // robot's Cartesian maximum and linear acceleration come from the
    // interpreter's limits, and both keep their speed within the joints' too.
    table.Register("Path",
                   {R::Plain,
                    [](const ElementContext& c) -> std::shared_ptr<Command> {
                        // The folder is relative to the program folder and is copied from the
                        // context of this load, so a program in a subfolder passes its own.
                        auto command = std::make_shared<CommandPath>(c.folder);
                        // Set on the concrete type before the command is returned as a plain
                        // Command. It is separate from the velocityLimit flag, which the reader
                        // applies after reading the element.
                        command->SetCartesianMaxVelocity(c.limits.cartVel);
                        return command;
                    },
                    true, true});
    table.Register("PointSequence",
                   {R::Plain,
                    [](const ElementContext& c) -> std::shared_ptr<Command> {
                        // The linear acceleration goes in through the constructor, whereas Path is
                        // given only the velocity.
                        auto command = std::make_shared<CommandPointSequence>(c.folder, c.limits.cartAcc);
                        command->SetCartesianMaxVelocity(c.limits.cartVel);
                        return command;
                    },
                    true, true});
}

} // namespace Zorvan::Programs
