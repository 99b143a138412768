// The request socket of the daemon: creating it, the wait with its liveness
// checks, receiving a request datagram and sending its reply.
//
// Threading: the main thread creates the socket, waits and receives; worker
// threads send their replies on the same socket concurrently (one system call
// per reply).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>

#include "key/viviro.h"

namespace korvelin {

// The request socket; written once by main before the first worker starts.
extern int SrvSock;
// Process whose liveness the idle check watches; 0 in normal running.
extern std::atomic<pid_t> thread_manager_pid;

// Creates the datagram socket bound to kSocketPath (mode 0777), replacing a
// socket file left by an earlier run. The kernel passes every sender's
// process and user ids along with its datagram. The socket, or -1 with errno
// set.
int uds_create_socket();

// Gives the request socket `sock` what the daemon needs of it: room for
// replies, the five-second receive timeout of the idle wait and the
// senders' credentials. uds_create_socket does it; a socket passed by the
// service manager gets it here.
void ConfigureRequestSocket(int sock);

// Whether the idle check ends the daemon once the socket file is gone (the
// default). Not for a socket the service manager passed: it owns the file.
void SetSocketFileWatched(bool watched);

// Both liveness checks: 0 while the daemon should go on, -1 when the watched
// process is a zombie or the socket path is gone.
int uds_liveness_checks();

// Results of uds_receive other than 0.
inline constexpr int kReceiveEnd = -1;  // a liveness check says the daemon must end
// The receive failed (a line is printed) or no record could be allocated.
inline constexpr int kReceiveFailed = -2;
// `wake_fd` became readable during the wait (a signalfd: a reload).
inline constexpr int kReceiveInterrupted = 1;

// The main loop's wait and receive in one: blocks until a datagram comes on
// `sock` (made by uds_create_socket, whose receive timeout is five seconds)
// and runs the liveness checks after every five seconds without one. 0 with
// the datagram in `dg`: cut to 1024 bytes, missing bytes read as zero, with
// the sender's whole address, its credentials when the socket passes them
// and the time of receipt. Otherwise kReceiveEnd, kReceiveFailed or
// kReceiveInterrupted. Every
// descriptor a sender passed along is closed at once, the datagram taken or
// not, so that no client can fill the daemon's descriptor table.
// `on_idle`, when given, runs after every receive timeout too. A `wake_fd`
// (-1: none) ends the wait as soon as it is readable; it is not read here.
int uds_receive(int sock, std::unique_ptr<ServiceDatagram>* dg,
                const std::function<void()>& on_idle = nullptr, int wake_fd = -1);

// Closes every descriptor in the SCM_RIGHTS parts of a message that recvmsg
// filled, also of a part cut short (MSG_CTRUNC), never reading past
// msg_controllen.
void ClosePassedDescriptors(msghdr* message);

// Sends dg->reply_len bytes of the body to the sender without waiting: an
// abstract address as received, a path only to the socket file that
// CheckReplyRoute (daemon/reply_route.h) recorded. 0, or -1 when the reply
// cannot be delivered at once.
int uds_write_socket(int sock, const ServiceDatagram& dg);

// 0 while the socket path exists, -1 once it is gone.
int daemon_files_handler();

// -1 when the watched process is a zombie, 0 otherwise (also when its status
// cannot be read).
int thread_manager_handler();

}  // namespace korvelin
