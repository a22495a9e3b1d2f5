/*
 * Serves scripted HTTP or HTTPS answers on a loopback port for tests, with faults injected per
 * answer or per connection. Start binds an ephemeral port and starts an acceptor thread. Each
 * accepted connection gets a worker running Handle, which may complete a TLS handshake, reads one
 * request head and its Content-Length body, records the request, then writes the next answer
 * scripted for its path and closes. One mutex guards the scripts, the recorded requests, the open
 * descriptors, the cut counters and the stopping flag. One condition variable signals both new
 * requests and shutdown.
 */
#include "http_standin.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace bk {
namespace test {

namespace {

//! Longest request head the stand-in reads; a longer one is dropped
constexpr size_t MAX_REQUEST_HEAD = 64 * 1024;
//! First byte of a TLS record that carries a handshake (a ClientHello opens with it)
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

// HTTP header names compare case-insensitively; the cast to unsigned char keeps tolower defined
// for bytes above 127.
bool EqualsIgnoreCase(const std::string &a, const std::string &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); i++) {
		if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
			return false;
		}
	}
	return true;
}

// Trims only spaces and tabs; text that is all blanks gives an empty string.
std::string Trim(const std::string &text) {
	auto begin = text.find_first_not_of(" \t");
	if (begin == std::string::npos) {
		return std::string();
	}
	auto end = text.find_last_not_of(" \t");
	return text.substr(begin, end - begin + 1);
}

// Any status not listed gets an empty phrase, so 418 gives the status line "HTTP/1.1 418 "
// followed by CRLF.
std::string UsualReason(int status) {
	switch (status) {
	case 200:
		return "OK";
	case 201:
		return "Created";
	case 204:
		return "No Content";
	case 206:
		return "Partial Content";
	case 301:
		return "Moved Permanently";
	case 302:
		return "Found";
	case 304:
		return "Not Modified";
	case 307:
		return "Temporary Redirect";
	case 308:
		return "Permanent Redirect";
	case 400:
		return "Bad Request";
	case 401:
		return "Unauthorized";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 408:
		return "Request Timeout";
	case 429:
		return "Too Many Requests";
	case 500:
		return "Internal Server Error";
	case 501:
		return "Not Implemented";
	case 502:
		return "Bad Gateway";
	case 503:
		return "Service Unavailable";
	case 504:
		return "Gateway Timeout";
	default:
		return std::string();
	}
}

std::string OpenSslErrors() {
	std::string text;
	// Drains this thread's OpenSSL error queue oldest first, joined with "; "; an empty queue
	// gives an empty string.
	while (auto code = ERR_get_error()) {
		char buffer[256];
		ERR_error_string_n(code, buffer, sizeof(buffer));
		if (!text.empty()) {
			text += "; ";
		}
		text += buffer;
	}
	return text;
}

//! Keeps SIGPIPE away from the stand-in's threads (and the ones they start), so that a client
//! that hangs up while an answer is written costs only that write. The process-wide disposition
//! stays as the test set it: a client that would die of SIGPIPE still shows in the tests.
void BlockSigpipeInThisThread() {
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

//! Parses "METHOD TARGET VERSION" and the header lines; false when the head is malformed
bool ParseRequestHead(const std::string &head, ReceivedRequest &request) {
	auto line_end = head.find("\r\n");
	auto request_line = head.substr(0, line_end);
	auto first_space = request_line.find(' ');
	auto second_space = first_space == std::string::npos ? std::string::npos : request_line.find(' ', first_space + 1);
	// The request line needs two spaces and a third part starting with "HTTP/": "GET /x HTTP/1.1"
	// gives method GET and target /x, while "GET /x" is rejected.
	if (second_space == std::string::npos || request_line.compare(second_space + 1, 5, "HTTP/") != 0) {
		return false;
	}
	request.method = request_line.substr(0, first_space);
	request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
	size_t position = line_end + 2;
	while (position < head.size()) {
		auto end = head.find("\r\n", position);
		if (end == std::string::npos) {
			end = head.size();
		}
		auto line = head.substr(position, end - position);
		position = end + 2;
		if (line.empty()) {
			break;
		}
		auto colon = line.find(':');
		if (colon == std::string::npos) {
			return false;
		}
		// Headers are kept in arrival order, duplicates included.
		request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
	}
	return true;
}

} // namespace

// Returns the first matching header. An absent header and an empty value both give an empty
// string, so HasHeader is what tells them apart.
std::string ReceivedRequest::Header(const std::string &name) const {
	for (auto &header : headers) {
		if (EqualsIgnoreCase(header.first, name)) {
			return header.second;
		}
	}
	return std::string();
}

bool ReceivedRequest::HasHeader(const std::string &name) const {
	for (auto &header : headers) {
		if (EqualsIgnoreCase(header.first, name)) {
			return true;
		}
	}
	return false;
}

//! One accepted connection, plain or TLS
struct HttpStandin::Connection {
	int fd = -1;
	SSL *ssl = nullptr;

	// Owns only the SSL object; the descriptor is closed by Handle's finish.
	~Connection() {
		if (ssl) {
			SSL_free(ssl);
		}
	}

	//! Reads what is there (blocking for at least one byte); 0 at the end or on error
	size_t ReadSome(char *buffer, size_t size) {
		if (ssl) {
			// Both a clean close and an error give 0, and callers treat either as end of input.
			auto n = SSL_read(ssl, buffer, static_cast<int>(size));
			return n > 0 ? static_cast<size_t>(n) : 0;
		}
		for (;;) {
			auto n = recv(fd, buffer, size, 0);
			if (n < 0 && errno == EINTR) {
				continue;
			}
			return n > 0 ? static_cast<size_t>(n) : 0;
		}
	}

	//! Writes everything; false when the peer is gone
	bool WriteAll(const char *data, size_t size) {
		while (size > 0) {
			if (ssl) {
				auto n = SSL_write(ssl, data, static_cast<int>(size));
				if (n <= 0) {
					return false;
				}
				data += n;
				size -= static_cast<size_t>(n);
				continue;
			}
			// MSG_NOSIGNAL keeps a hung-up client from raising SIGPIPE on plain writes; TLS writes
			// rely on the thread's blocked SIGPIPE instead.
			auto n = send(fd, data, size, MSG_NOSIGNAL);
			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n <= 0) {
				return false;
			}
			data += n;
			size -= static_cast<size_t>(n);
		}
		return true;
	}

	bool WriteAll(const std::string &data) {
		return WriteAll(data.data(), data.size());
	}
};

HttpStandin::HttpStandin() {
	Start();
}

HttpStandin::HttpStandin(const CertificatePair &certificate, bool accept_plain_http_p)
    : accept_plain_http(accept_plain_http_p) {
	auto context = SSL_CTX_new(TLS_server_method());
	if (!context) {
		throw std::runtime_error("HttpStandin: SSL_CTX_new failed: " + OpenSslErrors());
	}
	tls_context = std::shared_ptr<void>(context, [](void *pointer) { SSL_CTX_free(static_cast<SSL_CTX *>(pointer)); });
	if (SSL_CTX_use_certificate_chain_file(context, certificate.cert_file.c_str()) != 1 ||
	    SSL_CTX_use_PrivateKey_file(context, certificate.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
	    SSL_CTX_check_private_key(context) != 1) {
		throw std::runtime_error("HttpStandin: cannot use certificate \"" + certificate.cert_file + "\" with key \"" +
		                         certificate.key_file + "\": " + OpenSslErrors());
	}
	Start();
}

void HttpStandin::Start() {
	listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd < 0) {
		throw std::runtime_error(std::string("HttpStandin: socket failed: ") + std::strerror(errno));
	}
	int yes = 1;
	setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
	sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the kernel pick a free port, which getsockname reads back.
	address.sin_port = 0;
	socklen_t length = sizeof(address);
	if (bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listen_fd, 64) != 0 ||
	    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
	    pipe2(wake_pipe, O_CLOEXEC) != 0) {
		auto error = std::string(std::strerror(errno));
		close(listen_fd);
		throw std::runtime_error("HttpStandin: cannot listen on 127.0.0.1: " + error);
	}
	port = ntohs(address.sin_port);
	// The acceptor starts only after the port and wake pipe exist.
	acceptor = std::thread([this]() { AcceptLoop(); });
}

HttpStandin::~HttpStandin() {
	{
		std::lock_guard<std::mutex> guard(lock);
		// Set under the lock so that Pause, WaitUntilReadable and the acceptor all see it.
		stopping = true;
		// Wakes workers blocked in a read or a TLS handshake; the fds stay open until their worker closes them.
		for (auto fd : open_fds) {
			shutdown(fd, SHUT_RDWR);
		}
	}
	// Wakes workers waiting out a delay in Pause.
	changed.notify_all();
	char wake = 0;
	// One byte in the pipe makes the acceptor's poll return so it exits.
	while (write(wake_pipe[1], &wake, 1) < 0 && errno == EINTR) {
	}
	acceptor.join();
	// The acceptor is joined first so no new workers appear. Workers are then swapped out under
	// the lock and joined outside it, because each worker's finish takes the lock.
	std::vector<std::thread> to_join;
	{
		std::lock_guard<std::mutex> guard(lock);
		to_join.swap(workers);
	}
	for (auto &worker : to_join) {
		worker.join();
	}
	close(listen_fd);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
}

void HttpStandin::AcceptLoop() {
	BlockSigpipeInThisThread();
	for (;;) {
		pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR) {
				continue;
			}
			return;
		}
		// A wake byte ends the loop even when a connection is also pending.
		if (fds[1].revents != 0) {
			return;
		}
		auto fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			continue;
		}
		std::lock_guard<std::mutex> guard(lock);
		// A connection accepted while the destructor runs is closed without a worker.
		if (stopping) {
			close(fd);
			return;
		}
		accepted++;
		std::optional<ConnectionFault> cut;
		// The next `count` connections, in accept order, get the fault: after
		// CutConnections(ResetAtAccept, 2), the first two are reset and the third is served
		// normally.
		if (connections_to_cut > 0) {
			connections_to_cut--;
			cut = cut_fault;
		}
		// Registered before the worker starts, so the destructor can shut it down.
		open_fds.insert(fd);
		workers.emplace_back([this, fd, cut]() { Handle(fd, cut); });
	}
}

void HttpStandin::Handle(int fd, std::optional<ConnectionFault> cut) {
	Connection connection;
	connection.fd = fd;
	bool graceful = false;
	bool reset = false;
	// Sends a TLS close only after a complete answer. It also drops the fd from open_fds before
	// closing it, so the destructor cannot shut down a descriptor number that gets reused after
	// close.
	auto finish = [&]() {
		if (connection.ssl && graceful) {
			SSL_shutdown(connection.ssl);
		}
		if (reset) {
			// No lingering: close() sends a RST, and the client's next write or read on it fails at once.
			linger no_linger {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
		}
		{
			std::lock_guard<std::mutex> guard(lock);
			open_fds.erase(fd);
		}
		close(fd);
	};
	// Reset before any byte is read, and before any TLS handshake.
	if (cut == ConnectionFault::ResetAtAccept) {
		reset = true;
		finish();
		return;
	}

	bool tls = tls_context != nullptr;
	if (tls && accept_plain_http) {
		// One port, both protocols: a TLS client opens with a handshake record, an HTTP client with a method name.
		unsigned char first = 0;
		ssize_t peeked;
		do {
			// MSG_PEEK leaves the byte for SSL_accept or the HTTP reader. A peer that closes
			// before sending anything is treated as plain HTTP, and the reader then sees end of
			// input.
			peeked = recv(fd, &first, 1, MSG_PEEK);
		} while (peeked < 0 && errno == EINTR);
		tls = peeked == 1 && first == TLS_HANDSHAKE_RECORD;
	}

	if (tls) {
		connection.ssl = SSL_new(static_cast<SSL_CTX *>(tls_context.get()));
		// A failed handshake closes the connection without any answer, and OpenSSL's error queue
		// is discarded.
		if (!connection.ssl || SSL_set_fd(connection.ssl, fd) != 1 || SSL_accept(connection.ssl) != 1) {
			ERR_clear_error();
			finish();
			return;
		}
	}
	// Waits until the client has sent its request, then resets without reading it, so the failure
	// shows after the send.
	if (cut == ConnectionFault::ResetOnRequest) {
		WaitUntilReadable(connection);
		reset = true;
		finish();
		return;
	}

	// The request head, then a body by Content-Length.
	std::string data;
	size_t head_end = std::string::npos;
	char buffer[16 * 1024];
	while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
		// The limit is checked before each read, so a head can pass it by up to one buffer before
		// the connection is dropped.
		if (data.size() > MAX_REQUEST_HEAD) {
			finish();
			return;
		}
		auto n = connection.ReadSome(buffer, sizeof(buffer));
		if (n == 0) {
			finish();
			return;
		}
		data.append(buffer, n);
	}
	ReceivedRequest request;
	request.scheme = tls ? "https" : "http";
	// Passes the head up to and including the CRLF of its last header line.
	if (!ParseRequestHead(data.substr(0, head_end + 2), request)) {
		graceful = connection.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
		finish();
		return;
	}
	request.body = data.substr(head_end + 4);
	size_t content_length = 0;
	try {
		// A Content-Length that stoul rejects counts as 0.
		content_length = request.HasHeader("Content-Length") ? std::stoul(request.Header("Content-Length")) : 0;
	} catch (const std::exception &) {
		content_length = 0;
	}
	while (request.body.size() < content_length) {
		auto n = connection.ReadSome(buffer, sizeof(buffer));
		// A client that closes early leaves a short body, which is still recorded.
		if (n == 0) {
			break;
		}
		request.body.append(buffer, n);
	}
	request.arrival = std::chrono::steady_clock::now();
	{
		std::lock_guard<std::mutex> guard(lock);
		// Recorded before answering, so WaitForRequests sees it even when the answer is delayed or
		// cut.
		requests.push_back(request);
	}
	changed.notify_all();

	auto answer = NextAnswer(request.target);
	if (!Pause(answer.delay)) {
		finish();
		return;
	}
	if (answer.fault == Fault::CloseWithoutAnswer) {
		finish();
		return;
	}
	size_t announced = answer.body.size();
	size_t sent_before_close = answer.body.size();
	// A 10-byte body announces 10 and sends 5; an empty body announces 1 and sends 0. Either way
	// the client receives less than announced.
	if (answer.fault == Fault::CloseMidBody) {
		announced = std::max<size_t>(answer.body.size(), 1);
		sent_before_close = answer.body.size() / 2;
	}
	std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
	                   (answer.reason ? *answer.reason : UsualReason(answer.status)) + "\r\n";
	for (auto &header : answer.headers) {
		head += header.first + ": " + header.second + "\r\n";
	}
	// Each connection carries exactly one request and answer.
	head += "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
	if (!connection.WriteAll(head)) {
		finish();
		return;
	}
	// For HEAD only the head goes out, though its Content-Length still gives the body's size.
	if (request.method == "HEAD") {
		graceful = true;
		finish();
		return;
	}
	switch (answer.fault) {
	case Fault::CloseMidBody:
		// graceful stays false, so finish skips the TLS close and the client sees an abrupt end.
		connection.WriteAll(answer.body.data(), sent_before_close);
		break;
	case Fault::TrickleBody:
		graceful = true;
		// One byte per pause; it stops at the first failed write or when stopping begins.
		for (size_t i = 0; i < answer.body.size() && graceful; i++) {
			graceful = Pause(answer.trickle_pause) && connection.WriteAll(answer.body.data() + i, 1);
		}
		break;
	default:
		graceful = connection.WriteAll(answer.body);
		break;
	}
	finish();
}

void HttpStandin::WaitUntilReadable(Connection &connection) {
	// Decrypted bytes already buffered by OpenSSL would not show up in a poll of the socket.
	if (connection.ssl && SSL_has_pending(connection.ssl)) {
		return;
	}
	for (;;) {
		{
			std::lock_guard<std::mutex> guard(lock);
			if (stopping) {
				return;
			}
		}
		pollfd readable {connection.fd, POLLIN, 0};
		// Polls in 50 ms slices so the stopping flag is rechecked; it returns on data, hang-up or
		// error.
		auto ready = poll(&readable, 1, 50);
		if (ready > 0 || (ready < 0 && errno != EINTR)) {
			return;
		}
	}
}

Answer HttpStandin::NextAnswer(const std::string &target) {
	std::lock_guard<std::mutex> guard(lock);
	// The exact target is tried first, then the path without its query, so "/v?x=1" falls back to
	// "/v".
	auto entry = scripts.find(target);
	if (entry == scripts.end()) {
		entry = scripts.find(target.substr(0, target.find('?')));
	}
	// An unscripted path or an empty script gets a 404 with an empty body.
	if (entry == scripts.end() || entry->second.empty()) {
		Answer not_found;
		not_found.status = 404;
		return not_found;
	}
	auto &queue = entry->second;
	auto answer = queue.front();
	// The last answer stays and repeats: a script of 503 then 200 gives 503, 200, 200 and so on.
	if (queue.size() > 1) {
		queue.erase(queue.begin());
	}
	return answer;
}

bool HttpStandin::Pause(std::chrono::milliseconds duration) {
	std::unique_lock<std::mutex> guard(lock);
	if (duration.count() > 0) {
		// The predicate keeps waiting through wake-ups caused by new requests; only stopping cuts
		// the pause short.
		changed.wait_for(guard, duration, [this]() { return stopping; });
	}
	return !stopping;
}

void HttpStandin::Script(const std::string &path, std::vector<Answer> answers) {
	std::lock_guard<std::mutex> guard(lock);
	// Replaces the path's earlier script, including answers not yet given.
	scripts[path] = std::move(answers);
}

void HttpStandin::Serve(const std::string &path, std::string body, int status) {
	Answer answer;
	answer.status = status;
	answer.body = std::move(body);
	// A single answer, repeated for every request to the path.
	Script(path, {std::move(answer)});
}

void HttpStandin::CutConnections(ConnectionFault fault, size_t count) {
	std::lock_guard<std::mutex> guard(lock);
	// Replaces any count left over from an earlier call.
	cut_fault = fault;
	connections_to_cut = count;
}

std::string HttpStandin::HostPort() const {
	return "127.0.0.1:" + std::to_string(port);
}

std::string HttpStandin::Url(const std::string &path) const {
	// The scheme follows the TLS context, even when plain HTTP is accepted too.
	return (tls_context ? "https://" : "http://") + HostPort() + path;
}

std::vector<ReceivedRequest> HttpStandin::Requests() const {
	std::lock_guard<std::mutex> guard(lock);
	// Returns a copy taken under the lock.
	return requests;
}

bool HttpStandin::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
	std::unique_lock<std::mutex> guard(lock);
	// Rechecked on each recorded request; true once `count` requests are in before the timeout.
	return changed.wait_for(guard, timeout, [&]() { return requests.size() >= count; });
}

size_t HttpStandin::AcceptedConnections() const {
	std::lock_guard<std::mutex> guard(lock);
	// Counts every accepted connection, including cut ones and failed handshakes.
	return accepted;
}

} // namespace test
} // namespace bk
