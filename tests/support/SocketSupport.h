#pragma once
// Sockets as a test sees them from inside the process that holds both ends
// of a loopback connection: the server's end of a test client's connection,
// whether Nagle's algorithm is off on a socket, and a port held taken.

namespace ZorvanTest {

// The descriptor of this process that holds the other end of the loopback
// TCP connection `socket` is one end of; -1 when there is none (yet).
int OtherEndOf(int socket);

// Whether TCP_NODELAY is set on the socket (false when it cannot be read).
bool NoDelayOn(int socket);

// A socket listening on every interface at a free port, which it sets: a
// port a server under test finds taken. -1 when none could be opened.
int ListenOnFreePort(unsigned& port);

} // namespace ZorvanTest
