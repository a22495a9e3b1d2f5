//===----------------------------------------------------------------------===//
// brimbleton test stand-ins
//
// tests/standins/http_standin.hpp
//
// A scripted HTTP(S) server on 127.0.0.1 that plays the service API host or the extension
// download host in tests: answers per path, faults on the wire, and a log of every request.
//
// It speaks HTTP/1.1 over its own sockets (and OpenSSL for TLS) rather than through
// cpp-httplib's Server, because the tests need what that server cannot do: any reason phrase
// in the status line, dropping a connection without an answer, and TLS and plain HTTP on one
// port (a client that falls back from https:// to http:// keeps the port).
//===----------------------------------------------------------------------===//

#pragma once

#include "gzip_helper.hpp"
#include "test_certificates.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bk {
namespace test {

//! How an answer goes wrong on the wire; every fault shows as a transport error on the client
enum class Fault {
	//! Answer in full
	None,
	//! Read the request, then close the connection without sending a byte
	CloseWithoutAnswer,
	//! Send the head with the full Content-Length and the first half of the body, then close
	CloseMidBody,
	//! Send the head at once, then the body one byte at a time, `trickle_pause` before each byte
	TrickleBody,
};

//! How a connection is cut before any request is read from it
enum class ConnectionFault {
	//! Reset the connection (SO_LINGER 0, then close) as soon as it is accepted, before a TLS handshake
	ResetAtAccept,
	//! Complete the TLS handshake (if any), wait until the first bytes of the request arrive, then reset the
	//! connection without reading them: the client's request write has gone through, and its next read or
	//! write on the connection fails
	ResetOnRequest,
};

//! One scripted answer
struct Answer {
	//! Status code of the status line
	int status = 200;
	//! Reason phrase of the status line, sent as given (may be empty); unset: the usual phrase of the status
	std::optional<std::string> reason;
	//! Body, sent with a Content-Length
	std::string body;
	//! Wait after the request was read, before anything is sent
	std::chrono::milliseconds delay {0};
	//! What goes wrong, if anything
	Fault fault = Fault::None;
	//! The pause before each body byte of Fault::TrickleBody
	std::chrono::milliseconds trickle_pause {0};
	//! Further response headers (Content-Length and Connection are always sent by the stand-in)
	std::vector<std::pair<std::string, std::string>> headers;
};

//! An answer with this status and body; the reason phrase as given, or the usual one of the status
inline Answer MakeAnswer(int status, std::string body, std::optional<std::string> reason = std::nullopt) {
	Answer answer;
	answer.status = status;
	answer.body = std::move(body);
	answer.reason = std::move(reason);
	return answer;
}

//! One request as the stand-in received it
struct ReceivedRequest {
	//! Request method, e.g. "GET"
	std::string method;
	//! Request target as sent: path and query
	std::string target;
	//! Headers in the order received, names as sent
	std::vector<std::pair<std::string, std::string>> headers;
	//! Request body (read by Content-Length)
	std::string body;
	//! "http" or "https": how this connection was spoken
	std::string scheme;
	//! When the request head had been read
	std::chrono::steady_clock::time_point arrival;

	//! Value of the first header of that name, compared without regard to letter case; empty when absent
	std::string Header(const std::string &name) const;
	//! Whether a header of that name was sent, compared without regard to letter case
	bool HasHeader(const std::string &name) const;
};

//! A scripted HTTP(S) server on 127.0.0.1 at an ephemeral port, running from construction to destruction
class HttpStandin {
public:
	//! Plain HTTP; throws std::runtime_error when it cannot listen
	HttpStandin();
	//! HTTPS with this certificate; with `accept_plain_http` the same port also answers plain HTTP requests
	explicit HttpStandin(const CertificatePair &certificate, bool accept_plain_http = false);
	//! Stops listening, cuts open connections short and joins every thread
	~HttpStandin();
	HttpStandin(const HttpStandin &) = delete;
	HttpStandin &operator=(const HttpStandin &) = delete;

	//! Replaces the answers for `path`; they are used in order and the last one repeats.
	//! `path` is matched against the request target, then against the target without its query.
	void Script(const std::string &path, std::vector<Answer> answers);
	//! Answers every request for `path` with this status and body
	void Serve(const std::string &path, std::string body, int status = 200);
	//! Cuts the next `count` accepted connections with `fault` instead of serving them; later ones are served
	void CutConnections(ConnectionFault fault, size_t count);

	//! The listening port
	int Port() const {
		return port;
	}
	//! "127.0.0.1:<port>"
	std::string HostPort() const;
	//! "http://127.0.0.1:<port>" + path, or "https://..." for a TLS stand-in
	std::string Url(const std::string &path) const;

	//! A copy of every request received so far, in order of arrival
	std::vector<ReceivedRequest> Requests() const;
	//! Waits until at least `count` requests have arrived; false when `timeout` passed first
	bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
	//! Connections accepted so far, including those that never sent a complete request
	size_t AcceptedConnections() const;

private:
	struct Connection;

	void Start();
	void AcceptLoop();
	void Handle(int fd, std::optional<ConnectionFault> cut);
	void Respond(Connection &connection, const ReceivedRequest &request);
	Answer NextAnswer(const std::string &target);
	//! Returns once data (or the end) can be read from the connection, or the stand-in is stopping
	void WaitUntilReadable(Connection &connection);
	//! Sleeps up to `duration`; false when the stand-in is stopping
	bool Pause(std::chrono::milliseconds duration);

	std::shared_ptr<void> tls_context;
	bool accept_plain_http = false;
	int listen_fd = -1;
	int wake_pipe[2] = {-1, -1};
	int port = 0;
	std::thread acceptor;

	mutable std::mutex lock;
	mutable std::condition_variable changed;
	bool stopping = false;
	std::map<std::string, std::vector<Answer>> scripts;
	std::vector<ReceivedRequest> requests;
	size_t accepted = 0;
	ConnectionFault cut_fault = ConnectionFault::ResetAtAccept;
	size_t connections_to_cut = 0;
	std::set<int> open_fds;
	std::vector<std::thread> workers;
};

} // namespace test
} // namespace bk
