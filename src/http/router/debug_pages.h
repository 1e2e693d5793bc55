// The request-trace page "/debug/requests" and the event-log page "/debug/events" of the
// collector connection's request tracing. That tracing is off, so both pages list no families.
#pragma once

namespace http {

class Router;

// Routes both pages on `router`.
void installDebugPages(Router& router);

}  // namespace http
