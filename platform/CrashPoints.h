#pragma once

#include <QString>

// Named moments on the road of a change where a test run can make the process die at once, as a
// killed program or a crash would: the crash-consistency tests kill the program at each of them
// in turn and check that the next start loses and doubles nothing.
//
// Only the test program arms a point (`quorvel-scripted`, from its environment); in the
// installed program `reached` is a check of one flag and never ends anything. Thread-safe.
namespace CrashPoints {

// The points, as the tests name them. A settings file's point is "before-rename " followed by
// the file's name ("before-rename config.xml"): between its temporary file and the rename.
inline constexpr const char *AfterItemFile = "after-item-file";
inline constexpr const char *AfterMapSave = "after-map-save";
inline constexpr const char *AfterPacking = "after-packing";
inline constexpr const char *AfterEachEmail = "after-each-email";
inline constexpr const char *AfterSavingPart = "after-saving-part";
inline constexpr const char *AfterMarkingEmail = "after-marking-email";
inline constexpr const char *InImport = "in-import";
inline constexpr const char *BeforeRename = "before-rename";

// Ends the process with SIGKILL when `name` is the armed point and this is the time it was armed
// for; otherwise returns at once. Before dying it writes "Quorvel: crash point <name>" to
// standard error (unbuffered), so that a test can tell which point ended the process.
void reached(const QString &name);

// Arms one point from `spec`: "<name>" dies the first time it is reached, "<name>=<n>" the n-th
// time. Returns false, arming nothing, when `spec` is empty or its count is not a positive
// number. Call before any thread that may reach a point starts.
[[nodiscard]] bool arm(const QString &spec);

} // namespace CrashPoints
