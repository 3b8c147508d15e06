// rova-record: the control socket's routes (control.h), for the servers
// that answer them: the control socket's and the HTTP server's (http.h).
// Only sources compiled with cpp-httplib's own time_t include it
// (ROVA_HTTPLIB_SOURCE_OPTIONS, cmake/RovaControl.cmake).
#ifndef ROVA_RECORD_CONTROLROUTES_H
#define ROVA_RECORD_CONTROLROUTES_H

#include <httplib.h>

#include <string>
#include <thread>

#include "control.h"

namespace rec {

// Answers POST /event, /photo, /stop and GET /status (405 for another
// method on those paths); false, with nothing sent, for any other path.
bool AnswerControl(ControlTarget &target, const httplib::Request &req, httplib::Response &res);

// A JSON body with its status, "\n" ended; a refusal's body is
// {"ok": false, "error": "..."}.
void SendJson(httplib::Response &res, int status, const std::string &json);
void SendError(httplib::Response &res, int status, const std::string &error);

// Serves a server already bound on a thread of its own (*pThread), and
// returns once its loop runs: cpp-httplib's stop() does nothing before
// that, so a Stop() right after the start would leave the thread
// listening.  False when the loop ended without running.
bool ServeBound(httplib::Server &server, std::thread *pThread);

}  // namespace rec

#endif  // ROVA_RECORD_CONTROLROUTES_H
