//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/reliability/stalled_peers.hpp
//
// Hosts that never answer, on real sockets on 127.0.0.1:
// - FullAcceptQueue: a listener that never accepts, its accept queue filled, so that Linux
//   drops every further SYN: a connect to it never completes, as behind a firewall that
//   drops packets.
// - SilentPeer: accepts every connection and then neither reads nor writes: a TLS
//   handshake with it never finishes, a plain request is never answered.
//===----------------------------------------------------------------------===//

#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bk {
namespace test {

namespace stalled_detail {

//! A listening TCP socket on 127.0.0.1 and an ephemeral port; throws std::runtime_error when it cannot listen
inline int Listen(int backlog, int &port) {
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
	}
	sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
		auto error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
		::close(fd);
		throw std::runtime_error(error);
	}
	port = ntohs(address.sin_port);
	return fd;
}

} // namespace stalled_detail

class FullAcceptQueue {
public:
	//! Listens with a backlog of 0 and connects to itself until a connect no longer completes
	FullAcceptQueue() {
		listen_fd = stalled_detail::Listen(0, port);
		for (int i = 0; i < 16 && !full; i++) {
			int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (fd < 0) {
				break;
			}
			fillers.push_back(fd);
			sockaddr_in address {};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(static_cast<uint16_t>(port));
			if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
				continue;
			}
			if (errno != EINPROGRESS) {
				break;
			}
			// a handshake on loopback completes at once unless its SYN was dropped
			pollfd ready {fd, POLLOUT, 0};
			full = ::poll(&ready, 1, 500) == 0;
		}
	}
	~FullAcceptQueue() {
		for (auto fd : fillers) {
			::close(fd);
		}
		::close(listen_fd);
	}
	FullAcceptQueue(const FullAcceptQueue &) = delete;
	FullAcceptQueue &operator=(const FullAcceptQueue &) = delete;

	//! Whether a connect was seen to stay pending: further connects hang as well
	bool IsFull() const {
		return full;
	}
	//! "127.0.0.1:<port>"
	std::string HostPort() const {
		return "127.0.0.1:" + std::to_string(port);
	}

private:
	int listen_fd = -1;
	int port = 0;
	bool full = false;
	std::vector<int> fillers;
};

class SilentPeer {
public:
	SilentPeer() {
		listen_fd = stalled_detail::Listen(16, port);
		acceptor = std::thread([this] { AcceptLoop(); });
	}
	~SilentPeer() {
		stopping = true;
		acceptor.join();
		for (auto fd : connections) {
			::close(fd);
		}
		::close(listen_fd);
	}
	SilentPeer(const SilentPeer &) = delete;
	SilentPeer &operator=(const SilentPeer &) = delete;

	//! "127.0.0.1:<port>"
	std::string HostPort() const {
		return "127.0.0.1:" + std::to_string(port);
	}
	//! Connections accepted so far
	size_t AcceptedConnections() const {
		std::lock_guard<std::mutex> guard(lock);
		return connections.size();
	}

private:
	void AcceptLoop() {
		while (!stopping) {
			pollfd ready {listen_fd, POLLIN, 0};
			if (::poll(&ready, 1, 50) <= 0) {
				continue;
			}
			int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				// kept open and left alone until the peer is destroyed
				std::lock_guard<std::mutex> guard(lock);
				connections.push_back(fd);
			}
		}
	}

	int listen_fd = -1;
	int port = 0;
	std::atomic<bool> stopping {false};
	std::thread acceptor;
	mutable std::mutex lock;
	std::vector<int> connections;
};

} // namespace test
} // namespace bk
