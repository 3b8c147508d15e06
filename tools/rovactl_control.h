// rovactl event|photo|status|stop: the client of rova-record's control
// socket (recorder/src/control.h: HTTP/1.1 with JSON bodies on a Unix
// socket).  They need no --root: the recorder has its card.
#ifndef ROVACTL_CONTROL_H
#define ROVACTL_CONTROL_H

#include <string>

namespace rovactl {

constexpr const char *kDefaultControlSocket = "/run/rova-record/control.sock";
// No rova-record answers on the socket (none there, none listening, no
// right to connect, or no answer in time).
constexpr int kExitNoRecorder = 7;

enum class ControlRequest { kEvent, kPhoto, kStatus, kStop };

// One request to the recorder; prints what it did (status: a summary, or
// with json the JSON as served) and returns the exit status: 0 done,
// kExitFailure refused or an error answered, kExitNoRecorder.
int RunControl(ControlRequest request, const std::string &socket, bool json);

}  // namespace rovactl

#endif  // ROVACTL_CONTROL_H
