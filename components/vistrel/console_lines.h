// The component's console lines that others rely on: scripts count them, users' log readers parse
// them, the end-to-end tests and the README quote them. They are a contract: each is spelled here
// once and used from here, and none changes (spelling included) without its readers changing.
// Lines nobody reads back (the start-up report's details, diagnostics) are written where they
// are made.
#ifndef COMPONENT_CONSOLE_LINES_H
#define COMPONENT_CONSOLE_LINES_H

namespace console {

// Per frame, in this order.
constexpr const char* kLeftRead = "left image is read";
constexpr const char* kRightRead = "right image is read";
constexpr const char* kIncomplete = "data is not complete : data length :";  // + length
constexpr const char* kFound = " is found.";                                 // model name first
constexpr const char* kNotFound = " is not found.";                          // model name first
constexpr const char* kTimeStamp = "time stamp : ";  // + sec "[sec] " nsec "[nsec]"
constexpr const char* kPoseFollows = "pose is as follows.";
// One row of the rotation and the translation's component, three rows.
constexpr const char* kPoseRow = "  [ %7.4f %7.4f %7.4f  %8.4f ] \n";
constexpr const char* kPoseNotSent = "error: pose is not sent!";
constexpr const char* kDetection = "finding object in onExecute : ";  // + 1 or 0

// Model requests.
constexpr const char* kSetModelCalled = "AcceptModelServiceSVC_impl::setModel() is called.:";
constexpr const char* kNotActive =
    "AcceptModelServiceSVC_impl::setModel(): the component is not active: the object model is "
    "not updated.";
constexpr const char* kSameModel =
    "[Vistrel::invokeEvent] ID[None] or same ID is sent.the object model is not updated.";
constexpr const char* kQueued = "invokeEvent is called.";
constexpr const char* kQueuedBehindOthers = "findObj() is used in onExecute.";
constexpr const char* kQueuedAlone = "findObj() is not used in onExecute.";
constexpr const char* kNewModel = "set new model [";  // + name + "] ", then a NUL byte
constexpr const char* kLoadFailed = "... failed.";
// + seconds + kNotServedEnd
constexpr const char* kNotServed =
    "[Vistrel::invokeEvent] the model request was not served within ";
constexpr const char* kNotServedEnd = " s: given up.";

// The timing log: its first line, then per posed frame the model, the four stage times and the
// pose's twelve numbers.
constexpr const char* kLogHeader =
    "object : transfer[sec] conversion[sec] SIFT extruction[sec] Pose estimation[sec] : "
    "Rotation[0] Rotation[1] Rotation[2] Rotation[3] Rotation[4] Rotation[5] Rotation[6] "
    "Rotation[7] Rotation[8] translation[0] translation[1] translation[2]\n";
constexpr const char* kLogTime = "%.6f ";
constexpr const char* kLogValue = "%.6lf ";

}  // namespace console

#endif  // COMPONENT_CONSOLE_LINES_H
