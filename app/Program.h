#pragma once

#include <functional>

class TMainForm;

// The whole run of the program: the application object, the single-instance rule, the main
// window, the end by SIGTERM or Ctrl+C, the event loop. Returns the exit status.
// `afterWindow`, when given, runs once the main window exists and before the event loop starts
// (outside any event: it must catch its own failures); scripted runs drive the window with it.
[[nodiscard]] int RunQuorvel(int argc, char *argv[],
                             const std::function<void(TMainForm &)> &afterWindow = {});
