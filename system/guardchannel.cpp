#include "system/guardchannel.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<GuardChannel> GuardChannel::fromEnvironment()
{
    const char *value = std::getenv(GuardProtocol::DescriptorVariable);
    if (!value)
        return nullptr;
    int descriptor = -1;
    const char *end = value + std::strlen(value);
    const auto parsed = std::from_chars(value, end, descriptor);
    ::unsetenv(GuardProtocol::DescriptorVariable);
    if (parsed.ec != std::errc() || parsed.ptr != end || descriptor < 0)
        return nullptr;

    // Only a packet socket is the guard's line; anything else under that
    // number is left alone.
    struct stat status;
    int type = 0;
    socklen_t length = sizeof type;
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)
        || ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0
        || type != SOCK_SEQPACKET)
        return nullptr;
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return std::make_unique<GuardChannel>(descriptor);
}

GuardChannel::GuardChannel(int descriptor) : m_descriptor(descriptor) {}

GuardChannel::~GuardChannel()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool GuardChannel::report(const GuardProtocol::Report &report)
{
    return send(GuardProtocol::reportText(report));
}

bool GuardChannel::request(GuardProtocol::Request request)
{
    return send(GuardProtocol::requestText(request));
}

bool GuardChannel::hook(std::string_view commandLine)
{
    const auto text = GuardProtocol::argumentText(GuardProtocol::HookPrefix, commandLine);
    return text && send(*text);
}

bool GuardChannel::link(bool up, std::string_view host)
{
    const auto text = GuardProtocol::linkText(up, host);
    return send(text ? *text : *GuardProtocol::linkText(up, "?"));
}

bool GuardChannel::openLink(std::string_view address)
{
    const auto text = GuardProtocol::argumentText(GuardProtocol::OpenPrefix, address);
    return text && send(*text);
}

bool GuardChannel::send(std::string_view message)
{
    if (m_descriptor < 0)
        return false;
    ssize_t sent;
    do {
        // Never blocks the user interface: a guard that reads nothing makes
        // the packet fail, not the client wait. No SIGPIPE when it has gone.
        sent = ::send(m_descriptor, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0)
        return true;
    // A full queue, or a packet the kernel has no room for now, is this
    // packet's failure; anything else means the guard's end is gone.
    if (errno != EAGAIN && errno != ENOBUFS && errno != ENOMEM && errno != EMSGSIZE) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    return false;
}
