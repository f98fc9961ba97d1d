// What the platform check must find (and, in comments, must not: SO_PEERCRED,
// "/proc/self/exe", <sys/epoll.h>).
#include <sys/epoll.h>
#include <sys/socket.h>

#include "area/linux/backend.hpp"

/* A block comment naming mallopt and
   "/sys/class/net" is not read. */
int peerOption = SO_PEERCRED;  // the finding is the code, not this comment
const char* status = "/proc/self/status";
const char* website = "https://example.com/proc";
int pidfdNamedVariable = 0;
