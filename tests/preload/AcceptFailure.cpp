// Loaded into the service by a test (LD_PRELOAD): once the file named by VT_ACCEPT_FAILS_AFTER
// exists, the next connection accepted is closed again and the accept fails with ENOMEM, as
// when the kernel runs short of memory. Until then every accept is the system's own.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failing() {
    const char* trigger = std::getenv("VT_ACCEPT_FAILS_AFTER");
    return trigger != nullptr && ::access(trigger, F_OK) == 0;
}

int failed(int accepted) {
    if (accepted < 0 || !failing())
        return accepted;
    ::close(accepted);
    errno = ENOMEM;
    return -1;
}

}  // namespace

extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
    return failed(real(socket, address, length, flags));
}

extern "C" int accept(int socket, sockaddr* address, socklen_t* length) {
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    return failed(real(socket, address, length));
}
